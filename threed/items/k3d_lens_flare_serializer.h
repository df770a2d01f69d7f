// KovaraGL::K3DLensFlareSerializer, the "lens_flare" item: a row of flare
// images laid on the line from the projected light (the item's place)
// through the projection centre, blended additively with the render
// context's 2D image drawing.  The flare fades out towards the screen edge
// and while scene geometry hides a disc around the light.  Each element has
// its own image asset, position on the line, zoom and pixel offset; the
// element count is a parameter, and four parameter rows exist per element.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
struct K3DProjectionParam;

class NSL_EXPORT K3DLensFlareSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DLensFlareSerializer)

public:
    enum : int
    {
        paramFlareCount = 19,
        paramFadeRadius = 20,
        paramFirstRow = 21,
        rowImage = 0,
        rowPosition = 1,
        rowZoom = 2,
        rowOffset = 3,
        rowsPerFlare = 4,
    };
    // A document's count is kept within this: every element adds four rows
    // with their texts, and no flare needs more.
    static constexpr int32_t kMaxFlares = 64;
    // Paint flags of a flare image: additive, delayable, smooth stretch.
    static constexpr uint64_t kPaintFlags = 0x80000110ull;

    struct Element
    {
        KGLImageObject *pImage;
        float rPosition;
        float rZoom;
        float rOffsetX;
        float rOffsetY;
    };
    // What one drawing computed, for tests and tools.
    struct FlareDraw
    {
        bool bDrawn;
        int32_t nEdgeFade;
        double rHidden;
        uint32_t nTransparency;
        double rLightX, rLightY;
    };

    static const DescriptorTable s_flareTable;

    K3DLensFlareSerializer();
    ~K3DLensFlareSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // `flare_count` first, so that the rows of the elements exist whatever
    // the order of the document's parameters.
    int ReadXMLElement(K3DSceneComposer *pComposer, K3DSceneComposer::Composition *pComposition,
                       ItemSerializer *pParent, KSystem::KXMLDocument *pElement) override;
    // Flag 1 looks the images up again.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // Clamped to 0 ... kMaxFlares; rows are only ever added.
    void SetFlareCount(int32_t n);
    uint32_t GetFlareCount() const { return m_elements.GetLength(); }
    uint32_t GetRowCount() const { return m_rows.GetLength(); }
    const Element *GetElement(uint32_t k) const { return k < m_elements.GetLength() ? &m_elements[k] : nullptr; }
    void LookUpImages(bool bForced);
    const FlareDraw &GetLastDraw() const { return m_lastDraw; }

    // The edge fade (0 ... 256) of a light at (x, y) from the projection
    // centre (cx, cy); a projection centred on the screen origin has no
    // extent to fade against and gives 0.
    static int32_t EdgeFade(double cx, double cy, double x, double y);

private:
    bool FlareRow(int nIndex, uint32_t &k, int &nKind) const;
    // The fraction of the occlusion samples hidden; -1 when the light's
    // centre is hidden and there is no fade radius.
    double HiddenFraction(K3DScene *pScene, const K3DVector &vCamera, const K3DMatrix &matCamera,
                          const K3DVector &vLight, float rEps);

    KSystem::KArray<K3DSceneComposer::ParameterDesc> m_rows;
    KSystem::KObjectArray<KSystem::KString> m_rowTexts;
    DescriptorTable m_table;
    double m_rFadeRadius;
    KSystem::KArray<Element> m_elements;
    KSystem::KObjectArray<KSystem::KString> m_names;
    FlareDraw m_lastDraw;
};

} // namespace KovaraGL
