/*
 * Keeps a list of child sprites ordered by priority and shows them in one of two ways: composed
 * into a picture of its own, or drawn straight into the caller's context when the server is
 * direct. Invalidate gathers dirty rectangles in the server's own coordinates and passes the
 * change to the parent. Compose then builds the draw order and the opaque rectangles, prepares the
 * sprites for parallel drawing, renders the dirty rectangles and clears the dirty state. Lower
 * positions are nearer the front, so drawing runs from the last position down to 0. The draw
 * order, opaque rectangles and dirty list are shared by these steps, which makes their sequence in
 * Compose binding.
 */
#include "legacy/sprite/nsprite_server.h"

#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NSpriteServer, NImageSprite)

namespace {

// One element of m_children: the sprite as value, its priority as key.
typedef NIntTagArray<NSprite>::Element ChildEntry;

void FillRect(NGL_DRAW_CONTEXT *pContext, const NGL_RECT &rect, uint32_t dwColor)
{
    // RasterFillRect, then RasterFinishPrimitive when the fill was prepared.
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    if (raster->PrepareFillRect(raster, &rect, dwColor, 0, 0) == 0)
        raster->DrawPrimitive(raster);
}

} // namespace

// Prepares every sprite of the draw order, one sprite a piece.
class NSpriteServer::BeforeMTDrawProc : public KSystem::KParallelProcedure
{
public:
    explicit BeforeMTDrawProc(NSpriteServer *pServer) : m_pServer(pServer), m_nNext(0) {}
    // The context is the slot of one part, a sprite pointer on the stack of Compose. NextWork
    // writes the next sprite into that slot and DoWork reads it back from there.
    bool NextWork(void *pContext) override
    {
        if (m_nNext >= m_pServer->m_drawOrder.GetSize())
            return false;
        *static_cast<NSprite **>(pContext) = m_pServer->m_drawOrder.GetAt(m_nNext++);
        return true;
    }
    void DoWork(void *pContext) override
    {
        NSprite *pSprite = *static_cast<NSprite **>(pContext);
        if (pSprite != nullptr)
            pSprite->Prepare();
    }

private:
    NSpriteServer *m_pServer;
    uint32_t m_nNext;
};

// Draws one horizontal band of a rectangle a piece, each part with its own
// drawing context.
class NSpriteServer::MTDrawProc : public KSystem::KParallelProcedure
{
public:
    // What one part keeps between NextWork and DoWork. The context stays with the part for the
    // whole run, while the band is replaced with each piece.
    struct Part
    {
        NGL_DRAW_CONTEXT *pContext;
        NGL_RECT band;
    };

    MTDrawProc(NSpriteServer *pServer, NGL_IMAGE_INFO *pTarget, const NSpriteStereoView *pView, const NGL_RECT &rect,
               int32_t nBandHeight)
        : m_pServer(pServer), m_pTarget(pTarget), m_pView(pView), m_rect(rect), m_nNextTop(rect.top),
          m_nBandHeight(nBandHeight)
    {}
    // Rectangles are inclusive, so a band ends at top + height - 1 and the next begins one row
    // below. For rows 0 to 100 and a band height of 26 the bands are 0-25, 26-51, 52-77 and
    // 78-100, the last cut off at m_rect.bottom.
    bool NextWork(void *pContext) override
    {
        if (m_nNextTop > m_rect.bottom)
            return false;
        Part *part = static_cast<Part *>(pContext);
        part->band =
            NGL_RECT{m_rect.left, m_nNextTop, m_rect.right, std::min(m_rect.bottom, m_nNextTop + m_nBandHeight - 1)};
        m_nNextTop = part->band.bottom + 1;
        return true;
    }
    void DoWork(void *pContext) override
    {
        Part *part = static_cast<Part *>(pContext);
        // The last argument says the sprites are already prepared. Compose did that beforehand,
        // because one sprite can reach into several bands and is then drawn by several parts.
        m_pServer->DrawChildren(part->pContext, m_pTarget, part->band, m_pView, true);
    }

private:
    NSpriteServer *m_pServer;
    NGL_IMAGE_INFO *m_pTarget;
    const NSpriteStereoView *m_pView;
    NGL_RECT m_rect;
    int32_t m_nNextTop;
    int32_t m_nBandHeight;
};

// A new server has no picture, so IsDirect holds and the server shows its children directly until
// CreateImage gives it pixels.
NSpriteServer::NSpriteServer()
    : m_perspective{0.0f, 0.0f, 1024.0f}, m_bStereo(0), m_stereoView{0.0, 0.0, 0.0, 0}, m_pDrawContext(nullptr),
      m_dwRenderFlags(3), m_dwImageDrawFlags(16), m_nDirtyState(dirtyNone), m_bClearBackground(1), m_bDirectChildren(0),
      m_dwBackColor(0), m_rcChildBound(NSpriteEmptyRect()),
      m_b3DView(0), m_view3D{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1024.0f}, 0.0}, m_pThreadContexts{}
{}

// Virtual calls made here reach this class's versions, not those of a derived class, whose part is
// already gone. A derived class must therefore clean up its own records of the children in its own
// destructor.
NSpriteServer::~NSpriteServer()
{
    ReleaseContexts();
    RemoveAllChildren();
    m_imgRightEye.DeleteImage();
    m_imgDepth.DeleteImage();
    NGLImage::DeleteImage();
}

// Each pointer is cleared after its release, so the function can run repeatedly and the contexts
// are created anew when next needed.
void NSpriteServer::ReleaseContexts()
{
    if (m_pDrawContext != nullptr)
    {
        m_pDrawContext->Release(m_pDrawContext);
        m_pDrawContext = nullptr;
    }
    for (NGL_DRAW_CONTEXT *&context : m_pThreadContexts)
    {
        if (context != nullptr)
        {
            context->Release(context);
            context = nullptr;
        }
    }
}

// Creates the context on first use. The result is null when creation fails, and the next call
// tries again.
NGL_DRAW_CONTEXT *NSpriteServer::MainContext()
{
    if (m_pDrawContext == nullptr)
        m_pDrawContext = nglCreateDrawContext();
    return m_pDrawContext;
}

// Bounds the number of parts to 1..maxBandParts. The upper limit protects the fixed arrays in
// Compose and RenderRect and the indexing of m_pThreadContexts; the lower one gives a single part
// even if the processor count is 0.
uint32_t NSpriteServer::PartCount()
{
    return std::clamp<uint32_t>(KSystem::g_cpuLogicalCount, 1, maxBandParts);
}

uint32_t NSpriteServer::PreparePartCount() const
{
    // Only a nested server does real work when prepared (it composes its own
    // tree); every other sprite at most refreshes its draw parameters, well
    // under a microsecond.  Threads contending for such pieces cost far more
    // than the pieces, so the calling thread prepares alone unless nested
    // servers are there to share out, and then one further part joins for
    // each of them.
    uint32_t nServers = 0;
    const uint32_t nLimit = PartCount();
    // The loop stops counting once the limit is reached. With a limit of 4, no nested server gives
    // 1 part, two give 3, and five still give 4.
    for (uint32_t index = 0; index < m_drawOrder.GetSize() && nServers + 1 < nLimit; ++index)
    {
        const NSprite *sprite = m_drawOrder.GetAt(index);
        if (sprite != nullptr && sprite->IsKindOf(&NSpriteServer::m_RuntimeClass))
            ++nServers;
    }
    return std::min(nLimit, nServers + 1);
}

// Derives the view of one eye from the stored one: eye 0 uses the offset as it is, any other eye
// the negated offset.
NSpriteStereoView NSpriteServer::EyeView(int32_t nEye) const
{
    NSpriteStereoView view = m_stereoView;
    view.nEyeIndex = nEye;
    if (nEye != 0)
        view.rEyeOffset = -view.rEyeOffset;
    return view;
}

// The walk starts at this server itself, so a server also counts as its own ancestor. AddChild
// relies on that to refuse adding a server to itself.
bool NSpriteServer::IsSelfOrAncestor(const NSprite *pSprite) const
{
    for (const NSprite *node = this; node != nullptr; node = node->GetParent())
        if (node == pSprite)
            return true;
    return false;
}

// Without a picture there is nowhere to compose, so the server is direct whatever the flag says.
// With a picture, the flag alone is not enough: a matrix or a transparency has to be applied to
// the composed picture as a whole, which drawing child by child does not do.
bool NSpriteServer::IsDirect()
{
    if (m_pImage == nullptr)
        return true;
    return m_bDirectChildren != 0 && m_drawParam.matrix == nullptr && m_params.m_nTransparency == 0;
}

NGL_RECT *NSpriteServer::GetRect(NGL_RECT &rect)
{
    if (!IsDirect())
        return NImageSprite::GetRect(rect);
    // A direct server occupies what its children cover. The bound is kept in the server's own
    // coordinates and is moved by the whole-pixel part of the 16.16 position: x = 0x28000 (2.5)
    // moves it by 2. An empty bound is returned unmoved.
    rect = m_rcChildBound;
    if (!NSpriteRectIsEmpty(rect))
    {
        const int32_t dx = m_drawParam.x >> 16;
        const int32_t dy = m_drawParam.y >> 16;
        rect = NGL_RECT{rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
    }
    return &rect;
}

bool NSpriteServer::GetOpaqueRect(NGL_RECT &rect)
{
    if (IsDirect())
        return false;
    if (NImageSprite::GetOpaqueRect(rect))
        return true;
    // A picture with alpha, clipping or grey is opaque where its back-most
    // child is, when the server composes into pixels of its own.
    if (m_pImage == nullptr || m_nOwnership != ownBuffer || m_drawParam.flags >= 0x10000 ||
        m_drawParam.matrix != nullptr || m_params.m_nTransparency != 0 || m_bVisible == 0)
        return false;
    const uint32_t format = m_pImage->format;
    // The base class has already declined, so a format with neither alpha nor clipping that is not
    // grey has nothing more to offer. For the others the children decide.
    if ((format & (formatAlphaBit | formatClipBit)) == 0 && (format & 0xFFFFFF) != formatGrey)
        return false;
    const uint32_t count = m_children.GetSize();
    if (count == 0)
        return false;
    NGL_RECT child;
    // The last child is the one drawn first. If it is opaque, whatever is drawn over it leaves the
    // pixels there opaque as well.
    if (!GetChild(static_cast<int32_t>(count) - 1)->GetOpaqueRect(child))
        return false;
    const int32_t floorX = m_drawParam.x >> 16;
    const int32_t floorY = m_drawParam.y >> 16;
    // The position may lie between pixels, so left and top are rounded up and right and bottom
    // down, which keeps only wholly covered pixels. With x = 0x28000 (2.5) a child spanning 0-9
    // gives 3-11. The 64-bit sum keeps adding 0xFFFF from overflowing near the largest position.
    const int32_t ceilX = static_cast<int32_t>((static_cast<int64_t>(m_drawParam.x) + 0xFFFF) >> 16);
    const int32_t ceilY = static_cast<int32_t>((static_cast<int64_t>(m_drawParam.y) + 0xFFFF) >> 16);
    rect = NGL_RECT{child.left + ceilX, child.top + ceilY, child.right + floorX, child.bottom + floorY};
    return true;
}

// Brings the picture up to date before it is drawn. A direct server in stereo skips Compose, which
// in the direct case would do no more than clear the dirty state.
void NSpriteServer::Prepare()
{
    if (m_bDepthSorted != 0)
        UpdateDrawParam();
    if (!(m_bStereo != 0 && IsDirect()))
        Compose();
}

void NSpriteServer::DrawDirect(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView)
{
    if (pContext == nullptr)
        return;
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    NGL_POINT saved{0, 0};
    raster->GetOrigin(raster, &saved); // RasterGetOrigin
    // The children draw in the server's coordinates, so the origin moves by the whole-pixel
    // position for the duration of the loop. It is put back at the end, or whatever is drawn next
    // through this context would be shifted too.
    const NGL_POINT origin{saved.x + (m_drawParam.x >> 16), saved.y + (m_drawParam.y >> 16)};
    raster->SetOrigin(raster, &origin); // RasterSetOrigin
    // The bound is rebuilt by drawing and starts out inverted, that is empty. For the second eye
    // it is kept, so that after both passes it covers the children as seen by either eye.
    if (pView == nullptr || pView->nEyeIndex == 0)
        m_rcChildBound = NGL_RECT{0x7FFF, 0x7FFF, -1, -1};
    for (int32_t index = static_cast<int32_t>(m_children.GetSize()) - 1; index >= 0; --index)
    {
        NSprite *child = GetChild(index);
        if (child->IsDrawable())
        {
            if (pView != nullptr)
                child->DrawView(pContext, pView);
            else
                child->Draw(pContext);
        }
        // The rectangle is added to the bound even for a child that was not drawn.
        NGL_RECT rect;
        if (pView != nullptr)
            child->GetViewRect(rect, pView);
        else
            child->GetRect(rect);
        NSpriteUnionRect(m_rcChildBound, rect);
    }
    raster->SetOrigin(raster, &saved);
}

void NSpriteServer::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    if (IsDirect())
        DrawDirect(pContext, nullptr);
    else
        NImageSprite::DrawTo(pContext);
}

void NSpriteServer::DrawToView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView)
{
    if (IsDirect())
    {
        DrawDirect(pContext, pView);
        return;
    }
    if (m_bStereo != 0)
    {
        // The source is exchanged in a copy, so m_drawParam goes on naming the left picture. If
        // the chosen eye has no picture, nothing is drawn.
        NGL_DRAW_PARAM param = m_drawParam;
        if (pView != nullptr && pView->nEyeIndex != 0)
            param.source = m_imgRightEye.GetImageInfo();
        if (param.source != nullptr)
            NSpriteDrawImage(pContext, param);
        return;
    }
    NImageSprite::DrawToView(pContext, pView);
}

// Marks a region, or everything for null, as needing to be redrawn. The result tells whether the
// call added something: an empty rectangle, one outside the picture or one already listed gives
// false. When the rectangle is listed or grows to the whole picture, *pRect is overwritten with
// the merged region.
bool NSpriteServer::Invalidate(NGL_RECT *pRect)
{
    if (pRect == nullptr)
    {
        m_nDirtyState = dirtyAll;
        // dirtyAll stands for the whole picture, so single rectangles are no longer needed;
        // Compose puts one covering rectangle into the list itself.
        m_dirtyRects.RemoveAll();
        if (m_pParent != nullptr && IsDrawable())
            m_pParent->InvalidateChild(this, nullptr);
        return true;
    }
    if (NSpriteRectIsEmpty(*pRect))
        return false;
    if (IsDirect())
    {
        // A direct server has no pixels to mark. The bound grows so that GetRect includes the
        // region, and the parent, which holds the pixels, is told.
        NSpriteUnionRect(m_rcChildBound, *pRect);
        NSprite::Invalidate(pRect);
        return true;
    }
    // There is nothing to add to the record, but the parent still has to hear of the region.
    if (m_nDirtyState == dirtyAll)
        return NSprite::Invalidate(pRect);

    const int32_t w = GetWidth();
    const int32_t h = GetHeight();
    NGL_RECT rect = *pRect;
    if (!NSpriteIntersectRect(rect, NGL_RECT{0, 0, w - 1, h - 1}))
        return false;
    for (uint32_t index = 0; index < m_dirtyRects.GetSize(); ++index)
        if (NSpriteRectContains(*m_dirtyRects.GetAt(index), rect))
            return false;

    // Merge the listed rectangles that meet the new one into it.
    for (bool merged = true; merged;)
    {
        // Each union enlarges the rectangle, so it may now meet one it missed before, and the pass
        // is repeated. Take a new 10-20 square and a listed 15-30 square: the union is 10-30 and
        // now reaches a listed rectangle at x 25-40, y 10-12. Dropping a contained rectangle
        // enlarges nothing and needs no further pass. Going backwards keeps the remaining indices
        // valid after RemoveAt.
        merged = false;
        for (int32_t index = static_cast<int32_t>(m_dirtyRects.GetSize()) - 1; index >= 0; --index)
        {
            const NGL_RECT listed = *m_dirtyRects.GetAt(static_cast<uint32_t>(index));
            if (NSpriteRectContains(rect, listed))
            {
                m_dirtyRects.RemoveAt(static_cast<uint32_t>(index));
                continue;
            }
            const bool spansX = (listed.left >= rect.left && listed.left <= rect.right) ||
                                (listed.right >= rect.left && listed.right <= rect.right);
            const bool spansY = (listed.top >= rect.top && listed.top <= rect.bottom) ||
                                (listed.bottom >= rect.top && listed.bottom <= rect.bottom);
            if (spansX && spansY)
            {
                NSpriteUnionRect(rect, listed);
                m_dirtyRects.RemoveAt(static_cast<uint32_t>(index));
                merged = true;
            }
        }
    }

    // The merged region covers the picture edge to edge, so the list gives way to dirtyAll and the
    // parent is told of the whole sprite.
    if (rect.left < 1 && rect.top < 1 && rect.right >= w - 1 && rect.bottom >= h - 1)
    {
        m_nDirtyState = dirtyAll;
        m_dirtyRects.RemoveAll();
        NSprite::Invalidate(nullptr);
        *pRect = rect;
        return true;
    }
    // A full list is folded into one rectangle around everything. This redraws more than was asked
    // for but keeps the list within maxDirtyRects.
    if (m_dirtyRects.GetSize() >= maxDirtyRects)
    {
        for (uint32_t index = 0; index < m_dirtyRects.GetSize(); ++index)
            NSpriteUnionRect(rect, *m_dirtyRects.GetAt(index));
        m_dirtyRects.RemoveAll();
    }
    m_nDirtyState = dirtyList;
    // The base class takes a pointer it can write through. It gets a copy, so that rect stays in
    // this server's coordinates for the list and for the caller.
    NGL_RECT passed = rect;
    NSprite::Invalidate(&passed);
    *pRect = rect;
    NGL_RECT *copy = new (std::nothrow) NGL_RECT(rect);
    if (copy == nullptr || m_dirtyRects.Add(copy) < 0)
    {
        // Without room for the rectangle the whole picture is redrawn.
        delete copy;
        m_nDirtyState = dirtyAll;
        m_dirtyRects.RemoveAll();
    }
    return true;
}

// Turns a change in a child into a region of this server and marks it. In stereo the child appears
// at a different place for each eye, so the region is the union of both. Without stereo the
// child's whole rectangle is marked.
bool NSpriteServer::InvalidateChild(NSprite *pChild, const NGL_RECT *pRect)
{
    NGL_RECT region;
    if (m_bStereo != 0)
    {
        const NSpriteStereoView left = EyeView(0);
        const NSpriteStereoView right = EyeView(1);
        NGL_RECT other;
        if (pRect != nullptr)
        {
            region = *pRect;
            pChild->MapRectToParent(region, &left);
            other = *pRect;
            pChild->MapRectToParent(other, &right);
        }
        else
        {
            pChild->GetViewRect(region, &left);
            pChild->GetViewRect(other, &right);
        }
        NSpriteUnionRect(region, other);
    }
    else
        pChild->GetRect(region);
    return Invalidate(&region);
}

const NSpritePerspective *NSpriteServer::GetPerspective()
{
    return &m_perspective;
}

// Gives null for an index out of range, so callers can pass the result of a failed search or size
// - 1 of an empty list.
NSprite *NSpriteServer::GetChild(int32_t index) const
{
    if (index < 0 || static_cast<uint32_t>(index) >= m_children.GetSize())
        return nullptr;
    // The base class is named to get the access by position; GetAt of the sorted array looks up a
    // key, as IndexOfChild uses it.
    const ChildEntry *entry = m_children.NPtrObjArray<ChildEntry>::GetAt(static_cast<uint32_t>(index));
    return entry != nullptr ? entry->GetValue() : nullptr;
}

// Finds a sprite through its priority, which must therefore equal the key of its entry; AddChild
// and SetChildPriority store both together. Gives -1 for null and for a sprite that is not in the
// list.
int32_t NSpriteServer::IndexOfChild(const NSprite *pSprite) const
{
    if (pSprite == nullptr)
        return -1;
    const int32_t priority = pSprite->GetPriority();
    int32_t found = -1;
    if (m_children.NTagSortArray<int32_t, NSprite>::GetAt(priority, &found) == nullptr && found < 0)
        return -1;
    if (found < 0)
        return -1;
    const int32_t count = static_cast<int32_t>(m_children.GetSize());
    auto keyAt = [this](int32_t index) {
        return m_children.NPtrObjArray<ChildEntry>::GetAt(static_cast<uint32_t>(index))->GetKey();
    };
    // The key lookup may land anywhere in a run of equal priorities, so the run is searched in
    // both directions. With keys 1, 5, 5, 5, 9 and a hit at index 2, indices 2 and 1 are tried,
    // then 3; the keys 1 and 9 end the search.
    for (int32_t index = found; index >= 0 && keyAt(index) == priority; --index)
        if (GetChild(index) == pSprite)
            return index;
    for (int32_t index = found + 1; index < count && keyAt(index) == priority; ++index)
        if (GetChild(index) == pSprite)
            return index;
    return -1;
}

void NSpriteServer::AddChild(int32_t nPriority, NSprite *pSprite)
{
    // The server itself or one of its ancestors as a child would make
    // invalidation and drawing recurse without end.
    if (pSprite == nullptr || IsSelfOrAncestor(pSprite))
        return;
    if (pSprite->GetParent() == this && IndexOfChild(pSprite) >= 0)
    {
        SetChildPriority(pSprite, nPriority);
        return;
    }
    // A sprite has one parent: one held by another server leaves it first,
    // so that no two child lists own it.
    if (NSprite *oldParent = pSprite->GetParent())
    {
        NSpriteServer *server = static_cast<NSpriteServer *>(oldParent->DynamicCast(&NSpriteServer::m_RuntimeClass));
        // If the old parent is no server, or does not list the sprite, just the link to the parent
        // is cut.
        if (server == nullptr || server->DetachChild(pSprite) != 0)
            pSprite->DetachParent();
    }
    // The parent and the priority are set after the insertion has succeeded. On failure the sprite
    // is left without a parent and still belongs to the caller.
    if (m_children.InsertKeyed(pSprite, nPriority) < 0)
        return;
    pSprite->AttachParent(this);
    pSprite->StorePriority(nPriority);
    InvalidateChild(pSprite, nullptr);
}

// Moves an entry to its new place in the sorted list without detaching the sprite from its parent.
// Does nothing for a sprite that is not a child or already has the priority.
void NSpriteServer::SetChildPriority(NSprite *pChild, int32_t nPriority)
{
    const int32_t index = IndexOfChild(pChild);
    if (index < 0 || pChild->GetPriority() == nPriority)
        return;
    // The new entry exists before the old one is taken out, so the sprite does not leave the list
    // without a replacement at hand.
    ChildEntry *entry = new ChildEntry(pChild, nPriority);
    if (entry == nullptr)
        return;
    const bool smaller = nPriority < pChild->GetPriority();
    m_children.DetachAt(static_cast<uint32_t>(index));
    auto keyAt = [this](int32_t position) {
        return m_children.NPtrObjArray<ChildEntry>::GetAt(static_cast<uint32_t>(position))->GetKey();
    };
    int32_t target = index;
    const int32_t count = static_cast<int32_t>(m_children.GetSize());
    // The search starts at the old index and goes one way, stopping at the first equal key. Moving
    // 7 to 3 in 1, 3, 5, 7 puts it behind the existing 3; moving 1 to 5 puts it in front of the
    // existing 5. Either way the list stays sorted, which the key lookup depends on.
    if (smaller)
    {
        while (target > 0 && keyAt(target - 1) > nPriority)
            --target;
    }
    else
    {
        while (target < count && keyAt(target) < nPriority)
            ++target;
    }
    if (!m_children.InsertAt(static_cast<uint32_t>(target), entry))
    {
        // No room: the sprite leaves the tree rather than be lost in it.
        entry->ReleaseValue();
        delete entry;
        pChild->DetachParent();
        return;
    }
    pChild->StorePriority(nPriority);
    // The priority affects the picture through the order alone, so an unchanged position needs no
    // redraw.
    if (target != index)
        InvalidateChild(pChild, nullptr);
}

// Takes the sprite out of the tree and leaves it to the caller, who then has to delete it. Returns
// 1 when it is not a child, 0 otherwise.
int32_t NSpriteServer::DetachChild(NSprite *pSprite)
{
    const int32_t index = IndexOfChild(pSprite);
    if (index < 0)
        return 1;
    // The region is marked while the sprite is still attached and its place in this server can be
    // worked out.
    InvalidateChild(pSprite, nullptr);
    pSprite->DetachParent();
    // The invalidation may have run code that moved the entry.
    const int32_t now = IndexOfChild(pSprite);
    m_children.DetachAt(static_cast<uint32_t>(now >= 0 ? now : index));
    return 0;
}

void NSpriteServer::DetachAllChildren()
{
    // The links are cut first, while GetChild still reaches the sprites; then the entries go, from
    // the end so that no others have to move. The sprites themselves live on.
    for (uint32_t index = 0; index < m_children.GetSize(); ++index)
        GetChild(static_cast<int32_t>(index))->DetachParent();
    while (m_children.GetSize() != 0)
        m_children.DetachAt(m_children.GetSize() - 1);
    m_drawOrder.RemoveAll();
    ClearOpaqueRects();
}

int32_t NSpriteServer::RemoveChild(NSprite *pSprite)
{
    if (DetachChild(pSprite) != 0)
        return 1;
    // The draw order holds plain pointers from the last composition. It is emptied before the
    // delete so that none of them outlives its sprite.
    m_drawOrder.RemoveAll();
    ClearOpaqueRects();
    delete pSprite;
    return 0;
}

void NSpriteServer::RemoveAllChildren()
{
    // Cutting the links first means a sprite has no parent to call back into when the owning list
    // disposes of it. DetachAllChildren differs in that it takes the entries off without deleting
    // the sprites.
    for (uint32_t index = 0; index < m_children.GetSize(); ++index)
        GetChild(static_cast<int32_t>(index))->DetachParent();
    m_drawOrder.RemoveAll();
    ClearOpaqueRects();
    m_children.RemoveAll();
}

// The rectangles belong to positions in m_drawOrder, so they lose their meaning when that order
// changes and are cleared along with it.
void NSpriteServer::ClearOpaqueRects()
{
    m_opaqueRects.RemoveAll();
}

// Redraws the dirty parts of the server's own picture. With no picture, with pixels it does not
// own, or when direct, there is nothing to compose and the dirty state is just dropped.
void NSpriteServer::Compose()
{
    if (m_pImage == nullptr || m_nOwnership != ownBuffer || IsDirect())
    {
        ClearDirty();
        return;
    }
    if (m_nDirtyState == dirtyAll)
    {
        m_dirtyRects.RemoveAll();
        NGL_RECT *whole = new (std::nothrow) NGL_RECT{0, 0, GetWidth() - 1, GetHeight() - 1};
        if (whole == nullptr || m_dirtyRects.Add(whole) < 0)
        {
            delete whole;
            return; // stays dirty for the next composition
        }
    }
    if (m_dirtyRects.GetSize() == 0)
    {
        ClearDirty();
        return;
    }

    // The draw order: the children, each run of depth-sorted ones ordered
    // by ascending depth.
    m_drawOrder.RemoveAll();
    const uint32_t count = m_children.GetSize();
    for (uint32_t index = 0; index < count; ++index)
        m_drawOrder.Add(GetChild(static_cast<int32_t>(index)));
    // Sorts within each unbroken run of depth-sorted children; the others keep their places and
    // separate the runs. With A plain, B at depth 5, C at 2, D plain and E at 1, the order becomes
    // A, C, B, D, E: E does not pass D. The smallest depth of a run is drawn last, on top of it.
    for (uint32_t start = 0; start < count;)
    {
        if (!m_drawOrder.GetAt(start)->IsDepthSorted())
        {
            ++start;
            continue;
        }
        uint32_t end = start;
        while (end < count && m_drawOrder.GetAt(end)->IsDepthSorted())
            ++end;
        for (uint32_t position = start; position < end; ++position)
        {
            uint32_t best = position;
            float bestDepth = m_drawOrder.GetAt(position)->GetDepth();
            for (uint32_t other = position + 1; other < end; ++other)
            {
                const float depth = m_drawOrder.GetAt(other)->GetDepth();
                if (depth < bestDepth)
                {
                    best = other;
                    bestDepth = depth;
                }
            }
            if (best != position)
            {
                NSprite *swap = m_drawOrder.GetAt(position);
                m_drawOrder.SetAt(position, m_drawOrder.GetAt(best));
                m_drawOrder.SetAt(best, swap);
            }
        }
        start = end;
    }

    ClearOpaqueRects();
    // The list runs parallel to m_drawOrder. An entry stays null for a sprite without an opaque
    // rectangle, and also when the allocation fails; DrawChildren then merely hides less.
    m_opaqueRects.SetSize(m_drawOrder.GetSize());
    for (int32_t position = static_cast<int32_t>(m_drawOrder.GetSize()) - 1; position >= 0; --position)
    {
        NGL_RECT rect;
        if (m_drawOrder.GetAt(static_cast<uint32_t>(position))->GetOpaqueRect(rect))
            m_opaqueRects.SetAt(static_cast<uint32_t>(position), new (std::nothrow) NGL_RECT(rect));
    }

    // This has to finish before the rendering below, since the bands draw with DrawTo or
    // DrawToView and do not prepare the sprites themselves.
    if ((m_params.m_dwFlags & flagParallel) != 0)
    {
        BeforeMTDrawProc procedure(this);
        NSprite *parts[maxBandParts];
        void *contexts[maxBandParts];
        const uint32_t n = PreparePartCount();
        for (uint32_t part = 0; part < n; ++part)
            contexts[part] = &parts[part];
        procedure.Execute(contexts, n);
    }

    for (uint32_t index = 0; index < m_dirtyRects.GetSize(); ++index)
    {
        const NGL_RECT rect = *m_dirtyRects.GetAt(index);
        DrawDirtyRect(rect);
    }
    // The state is cleared after the drawing, because the loop above still reads the list.
    ClearDirty();
}

// In stereo the same region is rendered twice, once into each eye's picture. Without a right-eye
// picture a single pass without a view is made.
void NSpriteServer::DrawDirtyRect(const NGL_RECT &rect)
{
    if (m_bStereo != 0 && m_imgRightEye.GetImageInfo() != nullptr)
    {
        const NSpriteStereoView left = EyeView(0);
        const NSpriteStereoView right = EyeView(1);
        RenderRect(m_pImage, rect, &left);
        RenderRect(m_imgRightEye.GetImageInfo(), rect, &right);
    }
    else
        RenderRect(m_pImage, rect, nullptr);
}

// Draws one region, in parallel bands if it is larger than bandPixelThreshold and the sprite has
// flagParallel, otherwise on the calling thread. The main context is needed in both cases, as
// AfterDraw receives it.
void NSpriteServer::RenderRect(NGL_IMAGE_INFO *pTarget, const NGL_RECT &rect, const NSpriteStereoView *pView)
{
    if (pTarget == nullptr || NSpriteRectIsEmpty(rect))
        return;
    NGL_DRAW_CONTEXT *main = MainContext();
    if (main == nullptr)
        return;
    // The edges are inclusive, hence the + 1; 64 bits keep the product from overflowing.
    const int64_t width = static_cast<int64_t>(rect.right) - rect.left + 1;
    const int64_t height = static_cast<int64_t>(rect.bottom) - rect.top + 1;
    bool drawn = false;
    if (width * height > bandPixelThreshold && (m_params.m_dwFlags & flagParallel) != 0)
    {
        const uint32_t n = PartCount();
        MTDrawProc::Part parts[maxBandParts];
        void *contexts[maxBandParts];
        uint32_t ready = 0;
        // The contexts are kept for later calls. If one cannot be created, ready stays below n and
        // the whole region is drawn through the main context instead.
        for (; ready < n; ++ready)
        {
            if (m_pThreadContexts[ready] == nullptr)
                m_pThreadContexts[ready] = nglCreateDrawContext();
            if (m_pThreadContexts[ready] == nullptr)
                break;
            parts[ready].pContext = m_pThreadContexts[ready];
            contexts[ready] = &parts[ready];
        }
        if (ready == n)
        {
            // Rounded up so that n bands are enough: 1001 rows for 8 parts give 126, that is seven
            // full bands and a last one of 119 rows. Rounding down to 125 would leave a ninth band
            // of one row.
            const int32_t bandHeight = std::max<int32_t>(1, static_cast<int32_t>((height + n - 1) / n));
            MTDrawProc procedure(this, pTarget, pView, rect, bandHeight);
            procedure.Execute(contexts, n);
            drawn = true;
        }
    }
    if (!drawn)
        DrawChildren(main, pTarget, rect, pView, false);
    AfterDraw(main, pView);
}

// Draws the children over one region, back to front, leaving out what opaque sprites hide.
// flagPrepared is set by the bands and selects the calls that draw without preparing first.
void NSpriteServer::DrawChildren(NGL_DRAW_CONTEXT *pContext, NGL_IMAGE_INFO *pTarget, const NGL_RECT &rect,
                                 const NSpriteStereoView *pView, bool flagPrepared)
{
    const int32_t count = static_cast<int32_t>(m_drawOrder.GetSize());
    // Hiding is worked out just for the rearmost occlusionDepth positions, i0 to count - 1. With
    // 10 sprites and a depth of 4 that would be positions 6 to 9.
    const int32_t i0 = std::max<int32_t>(0, count - static_cast<int32_t>(occlusionDepth));
    // The perspective is passed as an array starting at its first member, so the order of the
    // floats in the structure matters.
    const float *perspective = &m_perspective.rCenterX;
    NGL_IMAGE_INFO *depth = m_imgDepth.GetImageInfo();
    // The depth picture is first attached as a target of its own to be filled, then attached again
    // below as the depth companion of the real target.
    if (depth != nullptr && m_bClearBackground != 0)
    {
        pContext->AttachTarget(pContext, depth, &rect, nullptr, perspective);
        FillRect(pContext, rect, 0x7F000000);
    }
    if (pContext->AttachTarget(pContext, pTarget, &rect, depth, perspective) != 0)
        return;
    pContext->SetRenderFlags(pContext, m_dwRenderFlags);
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    raster->SetDrawFlags(raster, m_dwImageDrawFlags); // RasterSetDrawFlags

    int32_t start = count - 1;
    if (m_bClearBackground != 0)
    {
        // The opaque rectangles hold for the view without an eye offset, so a stereo pass fills
        // the background. An empty draw order has no sprite that could cover the region and is
        // filled too.
        if (pView != nullptr || i0 >= count)
            FillRect(pContext, rect, m_dwBackColor);
        else
        {
            int32_t found = -1;
            // The search goes from front to back, so it finds the foremost sprite covering the
            // whole region. Drawing starts there: the background and the sprites behind it would
            // be painted over anyway.
            for (int32_t position = i0; position < count; ++position)
            {
                const NGL_RECT *opaque = m_opaqueRects.GetAt(static_cast<uint32_t>(position));
                if (opaque != nullptr && NSpriteRectContains(*opaque, rect))
                {
                    found = position;
                    break;
                }
            }
            if (found >= 0)
                start = found;
            else
                FillRect(pContext, rect, m_dwBackColor);
        }
    }

    // Position 0 comes last and ends up on top.
    for (int32_t position = start; position >= 0; --position)
    {
        NSprite *child = m_drawOrder.GetAt(static_cast<uint32_t>(position));
        if (child == nullptr || !child->IsVisible())
            continue;
        if (flagPrepared)
        {
            if (pView != nullptr)
                child->DrawToView(pContext, pView);
            else
                child->DrawTo(pContext);
            continue;
        }
        if (pView != nullptr || position < i0)
        {
            if (pView != nullptr)
                child->DrawView(pContext, pView);
            else
                child->Draw(pContext);
            continue;
        }
        // The part of the child inside the region is compared with the opaque sprites in front of
        // it, down to i0. It counts as hidden when a single one contains it; two that cover it
        // together do not count. For position 8 and i0 = 6, positions 7 and 6 are looked at.
        NGL_RECT area;
        child->GetRect(area);
        NSpriteIntersectRect(area, rect);
        bool hidden = false;
        for (int32_t front = position - 1; front >= i0 && !hidden; --front)
        {
            const NGL_RECT *opaque = m_opaqueRects.GetAt(static_cast<uint32_t>(front));
            hidden = opaque != nullptr && NSpriteRectContains(*opaque, area);
        }
        if (!hidden)
            child->Draw(pContext);
    }
}

// Does nothing here. RenderRect calls it once for each region and eye, after the children are
// drawn.
void NSpriteServer::AfterDraw(NGL_DRAW_CONTEXT *, const NSpriteStereoView *) {}

// Passes the tick to the children and combines their results with a bitwise or, so a set bit does
// not keep later children from being called. The size is read again each round, in case a call
// changes the list.
uint32_t NSpriteServer::OnTimer(uint32_t nElapsedMs)
{
    uint32_t result = 0;
    for (uint32_t index = 0; index < m_children.GetSize(); ++index)
        result |= GetChild(static_cast<int32_t>(index))->OnTimer(nElapsedMs);
    return result;
}

// Gives this server's own view if it is switched on; otherwise the base class answers.
bool NSpriteServer::Get3DView(float (&position)[3], float (&target)[3], double &rRoll)
{
    if (m_b3DView == 0)
        return NSprite::Get3DView(position, target, rRoll);
    std::copy(m_view3D.position, m_view3D.position + 3, position);
    std::copy(m_view3D.target, m_view3D.target + 3, target);
    rRoll = m_view3D.rRoll;
    return true;
}

NGL_IMAGE_INFO *NSpriteServer::CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                           uint32_t nBufferFlags)
{
    const float halfWidth = static_cast<float>(nWidth) / 2.0f;
    const float halfHeight = static_cast<float>(nHeight) / 2.0f;
    // The centre is the middle of the picture and the third value its shorter side: 800 by 600
    // gives 400, 300 and 600.
    m_perspective = NSpritePerspective{halfWidth, halfHeight, std::min(halfWidth, halfHeight) * 2.0f};
    NGL_IMAGE_INFO *result = NImageSprite::CreateImage(nFormat, nWidth, nHeight, nBitsPerPixel, nBufferFlags);
    // A side-by-side picture already contains the second eye's view, from which m_imgRightEye is
    // set up. m_bStereo is left alone, so this does not by itself switch to two passes.
    if (result != nullptr && (result->format & formatSideBySide) != 0)
    {
        NGL_IMAGE_INFO right;
        if (nglGetSideBySideView(result, &right) == 0)
            m_imgRightEye.DuplicateImage(&right, nullptr);
    }
    return result;
}

// The main context goes with the picture; MainContext creates another on the next use.
void NSpriteServer::DeleteImage()
{
    NGLImage::DeleteImage();
    if (m_pDrawContext != nullptr)
    {
        m_pDrawContext->Release(m_pDrawContext);
        m_pDrawContext = nullptr;
    }
}

// Marks nothing dirty, so the colour appears where regions are composed later. Without clearing,
// the children are drawn over the previous pixels and the depth picture is not refilled either.
void NSpriteServer::SetBackground(uint32_t dwColor, bool flagClear)
{
    m_dwBackColor = dwColor;
    m_bClearBackground = flagClear ? 1 : 0;
}

// Takes its size from the picture, so CreateImage has to come first; without a picture nothing
// happens. Once it exists, DrawChildren attaches it with each target.
void NSpriteServer::CreateDepthImage()
{
    if (m_pImage != nullptr)
        m_imgDepth.CreateImage(0x2005, GetWidth(), GetHeight(), 32, 0);
}

// Needs a picture, whose format and size the right eye's copy takes over. Returns 1 on failure,
// with m_bStereo and the stored view unchanged, and 0 on success.
int32_t NSpriteServer::EnableStereo(const NSpriteStereoView &view)
{
    if (m_pImage == nullptr ||
        m_imgRightEye.CreateImage(m_pImage->format, GetWidth(), GetHeight(), m_pImage->bitsPerPixel, 0) == nullptr)
        return 1;
    m_imgRightEye.FlipVertical();
    m_bStereo = 1;
    m_stereoView = view;
    return 0;
}

void NSpriteServer::DisableStereo()
{
    m_bStereo = 0;
    m_imgRightEye.DeleteImage();
}

// The values are stored at once but Get3DView hands them out only while Enable3DView has switched
// them on.
void NSpriteServer::Set3DView(const float (&position)[3], const float (&target)[3], double rRoll)
{
    std::copy(position, position + 3, m_view3D.position);
    std::copy(target, target + 3, m_view3D.target);
    m_view3D.rRoll = rRoll;
    Invalidate(nullptr);
}

void NSpriteServer::Enable3DView(bool flagEnable)
{
    m_b3DView = flagEnable ? 1 : 0;
    Invalidate(nullptr);
}

void NSpriteServer::ClearDirty()
{
    m_dirtyRects.RemoveAll();
    m_nDirtyState = dirtyNone;
}

// Switches between direct and composed children and returns the previous setting. GetRect answers
// differently in the two modes, so the sprite is invalidated both before and after the change: the
// parent has to redraw the old area as well as the new one.
bool NSpriteServer::SetDirectChildren(bool flagDirect)
{
    const bool previous = m_bDirectChildren != 0;
    Invalidate(nullptr);
    m_bDirectChildren = flagDirect ? 1 : 0;
    Invalidate(nullptr);
    return previous;
}
