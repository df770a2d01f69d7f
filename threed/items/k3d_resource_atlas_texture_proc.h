// KovaraGL::K3DResourceAtlasTextureProc: the "atlas_texture" resource
// procedure.  Every frame of the referenced image assets is copied into a
// rectangle of one new image with a one-pixel margin (transparent, or the
// source's edges repeated), and each source frame's buffer then becomes a
// view of its rectangle, so that whatever drew with a source samples the
// atlas.  The atlas grows from its initial size as the placements need,
// up to the procedures' image size rule; sources that do not fit leave
// every source as it was.
#pragma once

#include "base/nsl_export.h"
#include "threed/items/k3d_resource_procedures.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DResourceAtlasTextureProc : public K3DSceneComposer::ImageRsrcProcedure,
                                               public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DResourceAtlasTextureProc)

public:
    enum : int
    {
        paramInitWidth = 0,
        paramInitHeight = 1,
        paramSizePOT = 2,
        paramClampBorder = 3,
        paramRefCount = 4,
        paramFirstReference = 5,
    };

    K3DResourceAtlasTextureProc();
    ~K3DResourceAtlasTextureProc() override;

    static NSLObject *CreateObject();

    void AttachComposer(K3DSceneComposer *pComposer) override;
    int ReadXML(KSystem::KXMLDocument *pOptions) override;
    int WriteXML(KSystem::KXMLDocument *pOptions) override;
    using Controller::ReadXML;
    using Controller::WriteXML;
    // 0 with the atlas, 5 while a reference is pending, 1 when the sources
    // do not fit the size rule, the atlas cannot be made or the procedure
    // already made its atlas.
    int Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets) override;
    int CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                      KSystem::KPointerArray<KGLImageBuffer> &images) override;

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    const K3DRsrcImageReferenceList &GetReferences() const { return m_references; }

private:
    K3DSceneComposer *m_pComposer;
    int32_t m_nInitWidth;
    int32_t m_nInitHeight;
    bool m_bSizePOT;
    bool m_bClampBorder;
    bool m_bExecuted;
    K3DRsrcImageReferenceList m_references;
};

} // namespace KovaraGL
