// K3DSceneComposer::Controller: the base of every behaviour attached to an
// item of a composition.  A controller has a table of parameter descriptors
// that its subclass fills in its constructor, a keyframe sequencer per
// parameter applied when the playback position changes, the XML of its
// element (child elements naming no parameter are kept and written back),
// an id, a type word, a flag word telling the item which hooks it wants and
// a render-class mask.  The hooks the item calls are empty here.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_parameter.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class K3DScene;
class K3DCollision;
class K3DRenderDevice;
class K3DRenderContextInterface;

class NSL_EXPORT K3DSceneComposer::Controller : public K3DSceneComposer::ParameterProperty
{
    NSL_DECLARE_RUNTIME_CLASS(Controller)

public:
    // Flag word: the hooks the item calls and the controller's state.
    enum : uint32_t
    {
        flagPrepareRender = 0x01,
        flagItemCollision = 0x02,
        flagItemRender = 0x04,
        flagBeforeAfterRender = 0x08,
        flagAdvanceWhenOff = 0x10,
        flagItemUpdate = 0x20,
        flagDisabled = 0x100,
    };

    // The type word is constant text, not owned.
    explicit Controller(const wchar_t *pwszTypeWord);
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;
    virtual ~Controller();

    // Without a bound sequencer the neutral value; else the sequencer's
    // default (index -1).
    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void GetParameterPose(PoseValue &value, int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    // Set the bound sequencer's default; nothing without one.
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void SetParameterPose(int nIndex, const PoseValue &value) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;

    const wchar_t *GetId() override;
    void SetId(const wchar_t *pwszId) override;
    int GetParameterCount() override;
    const wchar_t *GetParameterName(int nIndex) override;
    const wchar_t *GetParameterDisplayName(int nIndex) override;
    const wchar_t *GetParameterDescription(int nIndex) override;
    int FindParameter(const wchar_t *pwszKey) override;
    int GetParameterType(int nIndex) override;
    uint32_t GetParameterFlags(int nIndex) override;
    bool GetParameterRange(int nIndex, double &rMinimum, double &rMaximum) override;
    bool IsParameterEnabled(int nIndex) override;
    Sequencer *GetSequencer(int nIndex) override;
    Sequencer *GetOrCreateSequencer(int nIndex) override;
    void RemoveSequencer(int nIndex) override;
    // Takes the sequencer; one that does not fit the parameter's type is
    // deleted and the answer is false.
    bool SetSequencer(int nIndex, Sequencer *pSequencer) override;
    K3DModelPoseLibrary *GetPoseLibrary() override;
    K3DModelPose *FindPose(const wchar_t *pwszName) override;
    bool GetPoseName(KSystem::KString &strName, K3DModelPose *pPose) override;

    // The first non-zero status of a sequencer's reading, else 0.
    virtual int ReadXML(K3DSceneComposer *pComposer, Composition *pComposition, KSystem::KXMLDocument *pElement);
    virtual int WriteXML(K3DSceneComposer *pComposer, KSystem::KXMLDocument *pElement, uint32_t nFlags);
    // Applies every bound sequencer at the frame (modes of the sequencers).
    virtual void ApplyTime(double frame, int nMode);
    virtual const wchar_t *GetTypeId();
    virtual Sequencer *CreateSequencer(int nType);
    // The OR of every bound sequencer's answer (the composition and the
    // serializer as the sequencers take them).
    virtual uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask);

    // The hooks; empty here.
    virtual void Prepare(uint32_t a, ItemSerializer *pSerializer, uint32_t b, uint32_t c);
    virtual void Finish(uint32_t a, ItemSerializer *pSerializer, uint32_t b);
    virtual void OnCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c);
    virtual void Advance(K3DScene *pScene, ItemSerializer *pSerializer, int32_t nUpdate);
    virtual void LateAdvance(ItemSerializer *pSerializer, double frame, int nMode);
    virtual void OnRenderOption(K3DRenderDevice *pDevice);
    virtual void OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord);
    virtual void OnPrepareRender(K3DScene *pScene, int32_t nRenderClass, ItemSerializer *pSerializer);
    virtual void OnItemCollision(K3DScene *pScene, ItemSerializer *pSerializer, K3DCollision *pCollision);
    virtual void OnItemRender(K3DScene *pScene, int32_t nRenderClass, ItemSerializer *pSerializer,
                              K3DRenderContextInterface *pContext, uint32_t a, uint32_t b);
    virtual void OnBeforeRender(K3DScene *pScene, int32_t nRenderClass, ItemSerializer *pSerializer,
                                K3DRenderContextInterface *pContext, uint32_t a, uint32_t b);
    virtual void OnAfterRender(K3DScene *pScene, int32_t nRenderClass, ItemSerializer *pSerializer,
                               K3DRenderContextInterface *pContext, uint32_t a, uint32_t b);
    virtual void OnAttached(ItemSerializer *pSerializer);
    virtual void OnDetached(ItemSerializer *pSerializer);

    ParameterProperty *GetOwner() const { return m_pOwner; }
    void SetOwner(ParameterProperty *pOwner) { m_pOwner = pOwner; }
    uint32_t GetFlags() const { return m_nFlags; }
    void SetFlags(uint32_t nFlags) { m_nFlags = nFlags; }
    uint32_t GetRenderClassMask() const { return m_nRenderClassMask; }
    void SetRenderClassMask(uint32_t nMask) { m_nRenderClassMask = nMask; }
    uint32_t GetKeptElementCount() const { return m_keptElements.GetLength(); }
    // Descriptor tables built at run time (a shader's uniforms, kept by a
    // helper object the controller embeds): appends a descriptor, whose
    // texts must outlive it, and drops the descriptors and sequencers from
    // the count on.
    void AppendParameter(const ParameterDesc &desc) { m_descriptors.Add(desc); }
    void TruncateParameters(int nCount);
    KSystem::KXMLDocument *GetKeptElement(uint32_t nIndex) const { return m_keptElements.GetAt(nIndex); }

protected:
    // Appends a descriptor (subclass constructors, in index order).
    void AddParameter(const ParameterDesc &desc) { m_descriptors.Add(desc); }
    const ParameterDesc *GetDescriptor(int nIndex) const;
    // The sequencer array grown to cover the index; false when it cannot.
    bool CoverIndex(int nIndex);

    const wchar_t *m_pwszTypeWord;
    ParameterProperty *m_pOwner;
    KSystem::KString m_strId;
    uint32_t m_nFlags;
    uint32_t m_nRenderClassMask;
    KSystem::KArray<ParameterDesc> m_descriptors;
    KSystem::KObjectArray<Sequencer> m_sequencers;
    KSystem::KObjectArray<KSystem::KXMLDocument> m_keptElements;
};

} // namespace KovaraGL
