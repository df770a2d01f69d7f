// Three small image resource procedures:
// - K3DRsrcImageRepeaterProc ("image_rep"): one image asset tiled
//   x_repeat by y_repeat times into a new image, the source's buffer then
//   a view of the first tile;
// - K3DRsrcImageBumpNormalProc ("bump_normal"): a height image turned into
//   a normal map (the source stays as it is);
// - K3DRsrc3DTextureBuilderProc ("texture3d_builder"): the frames of the
//   referenced image assets copied as the slices of one 3D texture or the
//   layers of a texture array.
// Each checks the procedures' image size rule before it changes anything
// and makes its image once: a further run answers 1.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/items/k3d_resource_procedures.h"

#include <cstdint>

namespace KovaraGL {

// The source-name handling the repeater and the normal-map procedure share.
class NSL_EXPORT K3DRsrcSingleImageProc : public K3DSceneComposer::ImageRsrcProcedure,
                                          public K3DSceneComposer::Controller
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRsrcSingleImageProc)

public:
    enum : int
    {
        paramRefImage = 0,
    };

    explicit K3DRsrcSingleImageProc(const wchar_t *pwszTypeWord);
    ~K3DRsrcSingleImageProc() override;

    void AttachComposer(K3DSceneComposer *pComposer) override;
    int ReadXML(KSystem::KXMLDocument *pOptions) override;
    int WriteXML(KSystem::KXMLDocument *pOptions) override;
    using Controller::ReadXML;
    using Controller::WriteXML;
    // The collection of the source asset (its procedure's buffers, then its
    // frames).
    int CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                      KSystem::KPointerArray<KGLImageBuffer> &images) override;

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

protected:
    // 5 while the source's record is pending, 1 without a source image, else
    // 0 with the image.
    int FindSource(K3DSceneComposer::ResourceAssets *pAssets, KGLImageObject *&pImage);

    K3DSceneComposer *m_pComposer;
    KSystem::KString m_strSource;
    bool m_bExecuted;
};

class NSL_EXPORT K3DRsrcImageRepeaterProc : public K3DRsrcSingleImageProc
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DRsrcImageRepeaterProc)

public:
    enum : int
    {
        paramXRepeat = 1,
        paramYRepeat = 2,
        maxRepeat = 32,
    };

    K3DRsrcImageRepeaterProc();
    ~K3DRsrcImageRepeaterProc() override;

    static NSLObject *CreateObject();

    int Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;

private:
    int32_t m_nXRepeat;
    int32_t m_nYRepeat;
};

class NSL_EXPORT K3DRsrcImageBumpNormalProc : public K3DRsrcSingleImageProc
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DRsrcImageBumpNormalProc)

public:
    enum : int
    {
        paramHeight = 1,
    };

    K3DRsrcImageBumpNormalProc();
    ~K3DRsrcImageBumpNormalProc() override;

    static NSLObject *CreateObject();

    int Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;

private:
    double m_rHeight;
};

class NSL_EXPORT K3DRsrc3DTextureBuilderProc : public K3DSceneComposer::ImageRsrcProcedure,
                                               public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DRsrc3DTextureBuilderProc)

public:
    enum : int
    {
        paramTexArray = 0,
        paramMipmap = 1,
        paramCompressed = 2,
        paramRefCount = 3,
        paramFirstReference = 4,
    };

    K3DRsrc3DTextureBuilderProc();
    ~K3DRsrc3DTextureBuilderProc() override;

    static NSLObject *CreateObject();

    void AttachComposer(K3DSceneComposer *pComposer) override;
    int ReadXML(KSystem::KXMLDocument *pOptions) override;
    int WriteXML(KSystem::KXMLDocument *pOptions) override;
    using Controller::ReadXML;
    using Controller::WriteXML;
    // The sources are copied, not re-pointed: nothing to hand on.
    int CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                      KSystem::KPointerArray<KGLImageBuffer> &images) override;
    int Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets) override;

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // The buffer flags of the result.
    uint64_t GetResultFlags() const;
    const K3DRsrcImageReferenceList &GetReferences() const { return m_references; }

private:
    K3DSceneComposer *m_pComposer;
    bool m_bTexArray;
    bool m_bMipmap;
    bool m_bCompressed;
    bool m_bExecuted;
    K3DRsrcImageReferenceList m_references;
};

} // namespace KovaraGL
