/*
 * Holds a stack of layers, edits it, reads and writes it as PSD and flattens it to one image. The
 * flat list m_arrayLayer runs from top to bottom and owns the layers; the child arrays and
 * m_arrayRoot only point at them, so insertion and removal must go through InsertLayer and Unlink
 * to keep them in step. ReadPsdFile turns the reader's record order round, and WritePsdFile turns
 * it back. Flatten also walks the list backwards, so upper layers are painted over lower ones, and
 * saving uses its result as the merged image.
 */
#include "common/kovaragl/kgl_image_composition.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"

#include <memory>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageComposition, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageComposition::Layer, KovaraGL::KGLImage)

namespace KovaraGL {

namespace {

// Open flags of the file routing: reading, and writing with the file and
// its folders created.
const int kOpenForReading = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
const int kOpenForWriting =
    KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openMakeDirectories;

const wchar_t kEndOfGroupName[] = L"</Layer set>";

// The paint function that draws a layer of the blend key; the other keys
// are drawn source-over.
uint64_t PaintFunctionOf(uint32_t key)
{
    switch (key)
    {
    case KGLImageComposition::blendDivision:
        return paintFunctionDiv;
    case KGLImageComposition::blendSubtraction:
        return paintFunctionSub;
    case KGLImageComposition::blendAddition:
        return paintFunctionAdd;
    case KGLImageComposition::blendMultiply:
        return paintFunctionMul;
    default:
        return 0;
    }
}

// Compares pointers, not contents, and returns the first match or -1.
template <class T> int32_t IndexIn(const KSystem::KPointerArray<T> &array, const T *p)
{
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        if (array[i] == p)
            return static_cast<int32_t>(i);
    return -1;
}

// A missing pointer is ignored. Unlink relies on this, since a layer inserted without a parent is
// in no root list.
template <class T> void RemoveFrom(KSystem::KPointerArray<T> &array, const T *p)
{
    const int32_t i = IndexIn(array, p);
    if (i >= 0)
        array.RemoveOneAt(static_cast<uint32_t>(i));
}

} // namespace

// Layers -----------------------------------------------------------------------

KGLImageComposition::Layer::Layer()
    : m_pParent(nullptr), m_kind(layerNormal), m_x(0), m_y(0), m_blendKey(blendNormal), m_visible(1),
      m_transparency(0)
{
}

// The copy belongs to no composition, so the caller owns it until InsertLayer accepts it.
KGLImageComposition::Layer::Layer(const Layer &layer)
    : KGLImage(layer), m_pParent(nullptr), m_strName(layer.m_strName), m_kind(layer.m_kind), m_x(layer.m_x),
      m_y(layer.m_y), m_blendKey(layer.m_blendKey), m_visible(layer.m_visible), m_transparency(layer.m_transparency)
{
}

KGLImageComposition::Layer::~Layer() {}

// A group with two children, one of them a group with three, gives 2 + 3 = 5. Closing records
// added by AppendGroupLayer under a parent are children of that parent and are counted; those read
// from a file are not.
uint32_t KGLImageComposition::Layer::CountDescendants() const
{
    uint32_t count = m_arrayChildren.GetLength();
    for (uint32_t i = 0; i < m_arrayChildren.GetLength(); ++i)
        count += m_arrayChildren[i]->CountDescendants();
    return count;
}

bool KGLImageComposition::Layer::GetVisibleRect(Bounds *pBounds, uint32_t threshold)
{
    if (pBounds == nullptr)
        return false;
    KGLImageInfo info;
    const uint8_t *pPixels = LockBuffer(&info, lockRead, nullptr);
    if (pPixels == nullptr)
        return false;
    const int32_t bytes = info.pitchPixel;
    // Pixels of other sizes, such as 2 bytes, are not examined: the whole image counts as visible.
    if (bytes != 4 && bytes != 3 && bytes != 1)
    {
        UnlockBuffer(lockRead);
        *pBounds = Bounds{m_x, m_y, m_x + info.width - 1, m_y + info.height - 1};
        return true;
    }
    const bool alpha = bytes == 4 && (info.format & formatFlagAlpha) != 0;
    // The box starts inside out, so the first hit sets all its edges, and right stays -1 when
    // there is no hit.
    int32_t left = info.width, top = info.height, right = -1, bottom = -1;
    for (int32_t y = 0; y < info.height; ++y)
    {
        const uint8_t *p = pPixels + static_cast<size_t>(y) * info.pitchLine;
        for (int32_t x = 0; x < info.width; ++x, p += bytes)
        {
            // The value is alpha, the single byte, or the sum of three colour bytes, which reaches
            // 765. With a threshold of 10, a colour pixel of 4, 4, 4 sums to 12 and is visible.
            const uint32_t value = alpha ? p[3] : bytes == 1 ? p[0] : static_cast<uint32_t>(p[0]) + p[1] + p[2];
            if (value <= threshold)
                continue;
            left = x < left ? x : left;
            right = x > right ? x : right;
            top = y < top ? y : top;
            // Rows are visited downwards, so the latest hit is the lowest and needs no comparison.
            bottom = y;
        }
    }
    UnlockBuffer(lockRead);
    // Hits are in image coordinates and are moved by the layer's position: columns 2 to 5 of a
    // layer at x = 10 give left 12 and right 15, both inclusive.
    if (right < 0)
        return false;
    *pBounds = Bounds{m_x + left, m_y + top, m_x + right, m_y + bottom};
    return true;
}

int KGLImageComposition::Layer::ExtractLayerImage(KGLImageObject *pTarget, const KGLImageRect &rect)
{
    KGLImageInfo info;
    if (pTarget == nullptr || GetImageInfo(&info) != 0)
        return 1;
    if (pTarget->CreateImage(rect.w, rect.h, info.format, info.depth, 0, 1, 0) != 0)
        return 1;
    pTarget->SetImageOrigin(info.ptOrigin.x - rect.x, info.ptOrigin.y - rect.y);
    const uint32_t zero = 0;
    // Cleared first because the copy covers only the overlap of the layer and rect.
    pTarget->FillImage(&zero, nullptr);
    // Canvas positions become positions relative to rect: a layer at (30, 40) with rect starting
    // at (10, 15) lands at (20, 25).
    pTarget->CopyImage(this, m_x - rect.x, m_y - rect.y, nullptr);
    return 0;
}

// The layer's kind, visibility and transparency are not consulted. A null argument draws nothing
// and still gives 0.
int KGLImageComposition::Layer::DrawLayer(KGLPaintContextInterface *pContext, Layer *pLayer)
{
    if (pContext == nullptr || pLayer == nullptr)
        return 0;
    KGLPaintParam param;
    param.ptPaint = KGLPoint(pLayer->m_x, pLayer->m_y);
    param.nFlags = PaintFunctionOf(pLayer->m_blendKey);
    pContext->DrawImage(param, pLayer, nullptr);
    return 0;
}

// Composition ------------------------------------------------------------------

KGLImageComposition::KGLImageComposition() : m_colorMode(PSD::modeRGB), m_width(0), m_height(0), m_countChannel(0) {}

KGLImageComposition::~KGLImageComposition()
{
    DeleteAllLayers();
}

// Each layer is deleted once, through the flat list. Deleting along the tree as well would free
// members twice.
void KGLImageComposition::DeleteAllLayers()
{
    m_arrayRoot.RemoveAll();
    for (uint32_t i = 0; i < m_arrayLayer.GetLength(); ++i)
        delete m_arrayLayer[i];
    m_arrayLayer.RemoveAll();
}

void KGLImageComposition::SetCanvasInfo(const KGLSize &size, int32_t countChannel)
{
    m_width = size.w;
    m_height = size.h;
    m_colorMode = PSD::modeRGB;
    m_countChannel = countChannel;
}

// Doubles as the membership test: -1 means null or a layer that this composition does not hold.
int32_t KGLImageComposition::FlatIndexOf(const Layer *pLayer) const
{
    return pLayer != nullptr ? IndexIn(m_arrayLayer, pLayer) : -1;
}

// The parent must be in the flat list, which InsertLayer checks first. For a group G read from a
// file as G, A, closing record, the result is 2: after A and before the closing record.
uint32_t KGLImageComposition::EndOfSubtree(const Layer *pParent) const
{
    const int32_t start = FlatIndexOf(pParent);
    uint32_t end = static_cast<uint32_t>(start) + 1;
    for (uint32_t i = end; i < m_arrayLayer.GetLength(); ++i)
    {
        const Layer *pLayer = m_arrayLayer[i];
        // The closing record read from a file names its group as parent but
        // is none of its children: new members go before it.
        if (pLayer->m_kind == layerEndOfGroup && pLayer->m_pParent == pParent &&
            IndexIn(pParent->m_arrayChildren, pLayer) < 0)
            continue;
        // Climbing the whole parent chain makes members of nested groups count too, so a new layer
        // never lands in the middle of a nested group.
        for (const Layer *p = pLayer->m_pParent; p != nullptr; p = p->m_pParent)
            if (p == pParent)
            {
                end = i + 1;
                break;
            }
    }
    return end;
}

int KGLImageComposition::InsertLayer(uint32_t index, Layer *pLayer, Layer *pParent)
{
    // A layer may be in the list only once, since DeleteAllLayers deletes every entry.
    if (pLayer == nullptr || pLayer == pParent || FlatIndexOf(pLayer) >= 0)
        return 1;
    // Without a parent, index is a position in the flat list, and m_arrayRoot is left alone: only
    // ReadPsdFile fills it. With a parent, index counts that parent's children. Either is clamped
    // to the end.
    if (pParent == nullptr)
    {
        const uint32_t count = m_arrayLayer.GetLength();
        return m_arrayLayer.InsertAt(index < count ? index : count, pLayer) < 0 ? 1 : 0;
    }
    if (FlatIndexOf(pParent) < 0)
        return 1;
    KSystem::KPointerArray<Layer> &children = pParent->m_arrayChildren;
    const uint32_t countChild = children.GetLength();
    const uint32_t at = index < countChild ? index : countChild;
    // The new layer goes directly before the sibling it displaces, or behind the whole subtree.
    // With G, A, B in the list and A, B as children of G, index 1 gives flat position 2, and index
    // 9 gives position 3.
    const uint32_t flat =
        at < countChild ? static_cast<uint32_t>(FlatIndexOf(children[at])) : EndOfSubtree(pParent);
    if (m_arrayLayer.InsertAt(flat, pLayer) < 0)
        return 1;
    // Both lists must agree, so a failure here takes the layer out of the flat list again and
    // leaves it with the caller.
    if (children.InsertAt(at, pLayer) < 0)
    {
        m_arrayLayer.RemoveOneAt(flat);
        return 1;
    }
    pLayer->m_pParent = pParent;
    return 0;
}

int KGLImageComposition::AppendLayer(Layer *pLayer, Layer *pParent)
{
    const uint32_t index = pParent != nullptr ? pParent->m_arrayChildren.GetLength() : m_arrayLayer.GetLength();
    return InsertLayer(index, pLayer, pParent);
}

// The closing record is added as a sibling right after the group, not as its child. Appending X to
// the new group later gives group, X, closing record, because EndOfSubtree stops before the
// closing record.
KGLImageComposition::Layer *KGLImageComposition::AppendGroupLayer(const wchar_t *pwszName, Layer *pParent)
{
    std::unique_ptr<Layer> pGroup(new Layer());
    std::unique_ptr<Layer> pEnd(new Layer());
    if (pGroup == nullptr || pEnd == nullptr)
        return nullptr;
    pGroup->SetName(pwszName);
    pGroup->m_kind = layerGroup;
    pEnd->SetName(kEndOfGroupName);
    pEnd->m_kind = layerEndOfGroup;
    if (AppendLayer(pGroup.get(), pParent) != 0)
        return nullptr;
    // Ownership is given up only after the insertion succeeded; until then the unique_ptr frees
    // the layer on return.
    Layer *pAdded = pGroup.release();
    if (AppendLayer(pEnd.get(), pParent) != 0)
    {
        // Takes the group out again and frees it, so no group is left without its closing record.
        DeleteLayer(pAdded);
        return nullptr;
    }
    pEnd.release();
    return pAdded;
}

// Takes out this one layer only. Members of a removed group, and its closing record, stay in the
// flat list without a parent and are not moved to m_arrayRoot.
int KGLImageComposition::Unlink(Layer *pLayer)
{
    if (pLayer == nullptr)
        return 1;
    if (pLayer->m_pParent != nullptr)
        RemoveFrom(pLayer->m_pParent->m_arrayChildren, pLayer);
    else
        RemoveFrom(m_arrayRoot, pLayer);
    const int32_t index = FlatIndexOf(pLayer);
    if (index < 0)
        return 1;
    m_arrayLayer.RemoveOneAt(static_cast<uint32_t>(index));
    pLayer->m_pParent = nullptr;
    // Members (and a closing record) must not keep pointing at a layer that
    // is gone or no longer here.
    for (uint32_t i = 0; i < m_arrayLayer.GetLength(); ++i)
        if (m_arrayLayer[i]->m_pParent == pLayer)
            m_arrayLayer[i]->m_pParent = nullptr;
    // The members still belong to the composition, so a layer handed back to the caller must not
    // keep pointers to them.
    pLayer->m_arrayChildren.RemoveAll();
    return 0;
}

int KGLImageComposition::DeleteLayer(Layer *pLayer)
{
    if (Unlink(pLayer) != 0)
        return 1;
    delete pLayer;
    return 0;
}

// On 0 the caller owns the layer and has to delete it; DeleteLayer is the variant that frees it.
int KGLImageComposition::RemoveLayer(Layer *pLayer)
{
    return Unlink(pLayer);
}

// Files ------------------------------------------------------------------------

int KGLImageComposition::LoadPsdFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    std::unique_ptr<KSystem::KFileInterface> pFile(KSystem::OpenFile(pwszPath, kOpenForReading));
    return pFile != nullptr ? ReadPsdFile(pFile.get()) : 1;
}

int KGLImageComposition::SavePsdFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    std::unique_ptr<KSystem::KFileInterface> pFile(KSystem::OpenFile(pwszPath, kOpenForWriting));
    return pFile != nullptr ? WritePsdFile(pFile.get()) : 1;
}

int KGLImageComposition::ReadPsdFile(KSystem::KFileInterface *pFile)
{
    PSD::FileReader reader;
    // A file that cannot be opened as PSD leaves the composition as it was. After this point the
    // old canvas and layers are replaced, even if a later layer fails.
    if (reader.Open(pFile, nullptr) != 0)
        return 1;
    m_colorMode = reader.GetColorMode();
    m_width = static_cast<int32_t>(reader.GetWidth());
    m_height = static_cast<int32_t>(reader.GetHeight());
    m_countChannel = static_cast<int32_t>(reader.GetChannelCount());
    m_arrayColorData = reader.GetColorModeData();
    DeleteAllLayers();

    // The innermost group still open. Reader records 3 to 0 being G, A, closing record, B give the
    // flat list G, A, closing record, B, with A as a child of G, and G and B as roots.
    Layer *pGroup = nullptr;
    for (uint32_t i = reader.GetLayerCount(); i-- > 0;)
    {
        PSD::LayerInfo info;
        if (reader.GetLayerInfo(&info, i) != 0)
            return 1;
        std::unique_ptr<Layer> pLayer(new Layer());
        if (pLayer == nullptr || reader.ReadLayerImage(pLayer.get(), static_cast<int32_t>(i), nullptr) != 0)
            return 1;
        pLayer->m_strName = info.name;
        pLayer->m_kind = info.kind;
        pLayer->m_x = info.x;
        pLayer->m_y = info.y;
        pLayer->m_blendKey = info.blendKey;
        // Bit 2 of the flags marks a hidden layer; WritePsdFile sets it the same way.
        pLayer->m_visible = (info.flags & 2) == 0 ? 1 : 0;
        pLayer->m_transparency = static_cast<int32_t>(info.transparency);
        // A closing record gets its own group as parent here but is never added to the children,
        // which is how EndOfSubtree recognises it.
        pLayer->m_pParent = pGroup;
        if (m_arrayLayer.Add(pLayer.get()) < 0)
            return 1;
        // The flat list owns the layer from here on, so a failure below must not free it.
        Layer *pAdded = pLayer.release();
        if (pAdded->m_kind == layerEndOfGroup)
        {
            // A closing record without an open group stays at the top level.
            if (pGroup != nullptr)
                pGroup = pGroup->m_pParent;
            continue;
        }
        KSystem::KPointerArray<Layer> &siblings = pGroup != nullptr ? pGroup->m_arrayChildren : m_arrayRoot;
        if (siblings.Add(pAdded) < 0)
            return 1;
        // Later records become members of this group until its closing record returns to the
        // group's parent.
        if (pAdded->m_kind == layerGroup)
            pGroup = pAdded;
    }
    return 0;
}

int KGLImageComposition::WritePsdFile(KSystem::KFileInterface *pFile)
{
    PSD::FileInfo info;
    info.colorMode = PSD::modeRGB;
    info.width = static_cast<uint32_t>(m_width);
    info.height = static_cast<uint32_t>(m_height);
    info.countChannel = static_cast<uint32_t>(m_countChannel);
    info.bitsPerChannel = 8;
    info.lengthColorData = m_arrayColorData.GetLength();
    info.pColorData = m_arrayColorData.GetBuffer();
    PSD::FileWriter writer;
    if (writer.Create(info, pFile) != 0)
        return 1;
    int result = 0;
    // Backwards, so that the bottom record is written first, as ReadPsdFile expects. The first
    // failure ends the loop.
    for (uint32_t i = m_arrayLayer.GetLength(); i-- > 0 && result == 0;)
    {
        Layer *pLayer = m_arrayLayer[i];
        const wchar_t *pwszName = pLayer->m_strName.GetTerminatedText();
        // Group and closing records carry no pixels, position or opacity of their own. Any other
        // kind, layerBackground included, is written as layerNormal.
        if (pLayer->m_kind == layerGroup || pLayer->m_kind == layerEndOfGroup)
            result = writer.AddLayer(pwszName, nullptr, 0, 0, blendNormal, 255, 0, 0, pLayer->m_kind,
                                     pLayer->m_kind == layerGroup ? blendPass : blendNormal);
        else
        {
            int32_t transparency = pLayer->m_transparency;
            // Keeps the subtraction below from going negative, which the unsigned cast would turn
            // into a huge opacity.
            transparency = transparency < 0 ? 0 : transparency > 256 ? 256 : transparency;
            // Maps transparency 0 to 256 onto opacity 255 to 0: 0 gives 65280 >> 8 = 255, 128
            // gives 32640 >> 8 = 127, and 256 gives 0.
            const uint32_t opacity = static_cast<uint32_t>(65280 - transparency * 255) >> 8;
            result = writer.AddLayer(pwszName, pLayer, pLayer->m_x, pLayer->m_y, pLayer->m_blendKey, opacity, 0,
                                     pLayer->m_visible ? 0 : 2, layerNormal, blendNormal);
        }
    }
    if (result != 0 || writer.WriteLayerImages() != 0)
        return 1;
    KGLImage merged;
    const int flattened = Flatten(&merged);
    // The merged image is written (or refused) in every case, so the
    // layer-and-mask length is completed.
    const int written = writer.WriteMergedImage(&merged);
    // A failed Flatten makes the save fail even when the writer accepted the merged image.
    return flattened == 0 && written == 0 ? 0 : 1;
}

// Three channels give a 24-bit image and four give 32 bits. A canvas size or channel count of zero
// or less is refused before pImage is touched.
int KGLImageComposition::Flatten(KGLImageObject *pImage)
{
    if (pImage == nullptr || m_width <= 0 || m_height <= 0 || m_countChannel <= 0)
        return 1;
    // Three and four channels are kept as RGB of 8 bits a channel; other
    // counts have no such pixel form and are flattened into 32-bit ARGB.
    const int created = m_countChannel == 3 || m_countChannel == 4
                            ? pImage->CreateImage(m_width, m_height, formatRGB, 8u * m_countChannel, 0, 1, 0)
                            : pImage->CreateImage(m_width, m_height, formatARGB, 32, 0, 1, 0);
    if (created != 0)
        return 1;
    KGLPaintBuffer paint;
    if (paint.AttachTargetImage(pImage, nullptr, nullptr) != 0)
        return 1;
    // Clears the new image before drawing, because layers need not cover the whole canvas.
    paint.FillClearTarget(0, 0);
    for (uint32_t i = m_arrayLayer.GetLength(); i-- > 0;)
    {
        Layer *pLayer = m_arrayLayer[i];
        // Only layerNormal records that hold an image are painted; group, closing and
        // layerBackground records are passed over.
        if (pLayer->m_kind != layerNormal || pLayer->GetImageBuffer() == nullptr)
            continue;
        KGLPaintParam param;
        param.ptPaint = KGLPoint(pLayer->m_x, pLayer->m_y);
        param.nFlags = PaintFunctionOf(pLayer->m_blendKey);
        paint.DrawImage(param, pLayer, nullptr);
    }
    // The paint buffer is local, so the caller's image is detached before it goes out of scope.
    paint.DetachTargetImage();
    return 0;
}

} // namespace KovaraGL
