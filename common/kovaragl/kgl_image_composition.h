// KGLImageComposition: a layered image (canvas size, colour mode, a stack of
// layers grouped into folders) read from and written to layered PSD files,
// and flattened into one image with the software paint buffer.
//
// The composition keeps two views of its layers: the flat list of every
// record in file order from the top of the stack (group records and their
// closing records included; the composition owns these layers), and the
// tree of top-level layers read from a file, each group holding its members
// as children.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/psd_file.h"

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

class KGLPaintContextInterface;

class NSL_EXPORT KGLImageComposition : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageComposition)

public:
    // Layer kinds.
    enum : int32_t
    {
        layerNormal = PSD::kindNormal,
        layerBackground = PSD::kindBackground,
        layerGroup = PSD::kindGroup,
        layerEndOfGroup = PSD::kindEndOfGroup,
    };

    // Blend keys: the four characters read as a big-endian number.
    enum : uint32_t
    {
        blendPass = PSD::MakeKey("pass"),
        blendNormal = PSD::MakeKey("norm"),
        blendDarken = PSD::MakeKey("dark"),
        blendLighten = PSD::MakeKey("lite"),
        blendHue = PSD::MakeKey("hue "),
        blendSat = PSD::MakeKey("sat "),
        blendColor = PSD::MakeKey("colr"),
        blendLuminosity = PSD::MakeKey("lum "),
        blendMultiply = PSD::MakeKey("mul "),
        blendDivision = PSD::MakeKey("div "),
        blendAddition = PSD::MakeKey("lddg"),
        blendSubtraction = PSD::MakeKey("fsub"),
        blendScreen = PSD::MakeKey("scrn"),
        blendDissolve = PSD::MakeKey("diss"),
        blendOverlay = PSD::MakeKey("over"),
        blendHardLight = PSD::MakeKey("hLit"),
        blendSoftLight = PSD::MakeKey("sLit"),
        blendDifference = PSD::MakeKey("diff"),
    };

    // A rectangle by its inclusive edges.
    struct Bounds
    {
        int32_t left;
        int32_t top;
        int32_t right;
        int32_t bottom;
    };

    // One layer: its pixels are the image the handle holds.
    class NSL_EXPORT Layer : public KGLImage
    {
        NSL_DECLARE_RUNTIME_CLASS(Layer)

    public:
        Layer();
        // Shares the other's pixels (a new reference of its image object)
        // and copies its attributes; no parent, no children.
        Layer(const Layer &layer);
        virtual ~Layer();

        Layer *GetParent() const { return m_pParent; }
        const KSystem::KString &GetName() const { return m_strName; }
        void SetName(const wchar_t *pwszName) { m_strName = pwszName != nullptr ? pwszName : L""; }
        int32_t GetType() const { return m_kind; }
        void SetType(int32_t kind) { m_kind = kind; }
        KGLPoint GetPosition() const { return KGLPoint(m_x, m_y); }
        void SetPosition(int32_t x, int32_t y)
        {
            m_x = x;
            m_y = y;
        }
        uint32_t GetBlendMode() const { return m_blendKey; }
        void SetBlendMode(uint32_t key) { m_blendKey = key; }
        bool IsVisible() const { return m_visible != 0; }
        void SetVisible(bool visible) { m_visible = visible ? 1 : 0; }
        int32_t GetTransparency() const { return m_transparency; }
        void SetTransparency(int32_t transparency) { m_transparency = transparency; }
        uint32_t GetChildrenCount() const { return m_arrayChildren.GetLength(); }
        Layer *GetChildAt(uint32_t index) const { return m_arrayChildren.GetAt(index); }

        // The children and, for each, its own descendants.
        uint32_t CountDescendants() const;
        // The smallest canvas rectangle holding every pixel above the
        // threshold; false when there is none.
        bool GetVisibleRect(Bounds *pBounds, uint32_t threshold);
        // The part of the canvas in rect as a new image of the layer's
        // format, the layer's pixels at their place and zero elsewhere.
        int ExtractLayerImage(KGLImageObject *pTarget, const KGLImageRect &rect);
        // Draws the layer at its position with its blend mode; 0.
        static int DrawLayer(KGLPaintContextInterface *pContext, Layer *pLayer);

    private:
        friend class KGLImageComposition;

        Layer *m_pParent;
        KSystem::KString m_strName;
        int32_t m_kind;
        int32_t m_x;
        int32_t m_y;
        uint32_t m_blendKey;
        uint8_t m_visible;
        int32_t m_transparency;
        KSystem::KPointerArray<Layer> m_arrayChildren;
    };

    KGLImageComposition();
    virtual ~KGLImageComposition();

    // Files: every failure (opening, reading, any short write) gives 1.
    // Reading stops at the first layer it cannot read and keeps the layers
    // read before it.
    int LoadPsdFile(const wchar_t *pwszPath);
    int ReadPsdFile(KSystem::KFileInterface *pFile);
    int SavePsdFile(const wchar_t *pwszPath);
    int WritePsdFile(KSystem::KFileInterface *pFile);

    void SetCanvasInfo(const KGLSize &size, int32_t countChannel);
    KGLSize GetCanvasSize() const { return KGLSize(m_width, m_height); }
    uint32_t GetColorMode() const { return m_colorMode; }
    int32_t GetChannelCount() const { return m_countChannel; }

    uint32_t GetLayerCount() const { return m_arrayLayer.GetLength(); }
    Layer *GetLayerAt(uint32_t index) const { return m_arrayLayer.GetAt(index); }
    uint32_t GetLayerTreeCount() const { return m_arrayRoot.GetLength(); }
    Layer *GetLayerTreeAt(uint32_t index) const { return m_arrayRoot.GetAt(index); }

    // The composition takes the layer over when the result is 0; a parent
    // that is not one of its layers gives 1 (the layer stays the caller's).
    int InsertLayer(uint32_t index, Layer *pLayer, Layer *pParent);
    int AppendLayer(Layer *pLayer, Layer *pParent);
    // A group and its closing record "</Layer set>" under the parent; the
    // group, or null when either cannot be added.
    Layer *AppendGroupLayer(const wchar_t *pwszName, Layer *pParent);
    // Take the layer out of its parent (or the roots) and the flat list;
    // its members lose their parent.  1 when it is not in the flat list.
    int DeleteLayer(Layer *pLayer);
    int RemoveLayer(Layer *pLayer);

    // Every normal layer drawn bottom first into a new canvas-sized image,
    // each at its position with its blend mode; visibility and
    // transparency are not applied.  1 without a canvas.
    int Flatten(KGLImageObject *pImage);

private:
    void DeleteAllLayers();
    int32_t FlatIndexOf(const Layer *pLayer) const;
    // The flat position just after the last layer of the parent's subtree
    // (the parent's own closing record excluded).
    uint32_t EndOfSubtree(const Layer *pParent) const;
    int Unlink(Layer *pLayer);

    uint32_t m_colorMode;
    int32_t m_width;
    int32_t m_height;
    int32_t m_countChannel;
    KSystem::KArray<uint8_t> m_arrayColorData;
    KSystem::KPointerArray<Layer> m_arrayLayer;
    KSystem::KPointerArray<Layer> m_arrayRoot;
};

} // namespace KovaraGL
