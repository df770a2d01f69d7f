// The document's assets made ready for a render device before the first
// frame: images become textures, models hand over their device resources
// and shader assets build their programs, so that none of it happens in
// the middle of drawing.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_scene_composer.h"

namespace KovaraGL {

namespace {

// These two are bits of nFlags; the three after them are tested against or passed as image
// formats. formatDXT1 contains the formatS3TC bit (0x1103 & 0x1000 is 0x1000), which the
// compression test relies on.
const uint32_t prepareImports = 0x1;
const uint32_t prepareCompression = 0x10;
const uint32_t formatAlpha = 0x4000000;
const uint32_t formatS3TC = 0x1000;
const uint32_t formatDXT1 = 0x1103;
// Handed over without waiting: the device thread does the work.
const int64_t prepareTimeout = 0;

// The values are indices into ResourceContainer::s_kindWords, where 1 is "image", 4 is "model" and
// 7 is "shader_def". Reordering that table without these numbers would send records down the wrong
// branch.
enum : int
{
    kindImage = 1,
    kindModel = 4,
    kindShader = 7,
};

// A model lends the textures of the model it shares data with.
K3DModelBuffer *SharedModelOf(K3DModelBuffer *pModel)
{
    K3DModelBuffer *pBase = pModel->GetBaseModel();
    return pBase != nullptr ? pBase : pModel;
}

// Texture images that ask for compression and are not compressed yet.
void CompressModelTextures(K3DModelBuffer *pModel)
{
    K3DTextureLibrary &textures = pModel->GetTextureLibrary();
    for (uint32_t i = 0; i < textures.GetOwnTextureCount(); ++i)
    {
        KGLImageObject *pImage = textures.GetTextureAt((int)i);
        KGLImageInfo info;
        if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
            continue;
        // An image already reporting an S3TC format is left alone, so repeated preparation doesn't
        // compress it twice. The alpha bit is carried over: a format with 0x4000000 set asks for
        // 0x4001103, one without it for 0x1103.
        if ((info.format & formatS3TC) == 0 && (pImage->GetBufferFlags() & bufferCompressedTexture) != 0)
            pImage->NormalizeFormat((info.format & formatAlpha) | formatDXT1, 0, 0, 0, 0);
    }
}

} // namespace

void K3DSceneComposer::PrepareAssetsForContext(K3DRenderDevice *pDevice, uint32_t nFlags)
{
    if (pDevice == nullptr)
        return;
    // The imports bit is cleared for the nested call, so one level of imports is prepared and two
    // documents importing each other can't recurse without end. The compression bit stays, and
    // each import asks the device again.
    if ((nFlags & prepareImports) != 0)
        for (ImportEntry *pEntry : m_imports)
            if (K3DSceneComposer *pComposer = pEntry->GetComposer())
                pComposer->PrepareAssetsForContext(pDevice, nFlags & ~prepareImports);
    bool fCompress = false;
    if ((nFlags & prepareCompression) != 0)
    {
        K3DRenderDevice::Capabilities capabilities{};
        // A failed capability query counts as no S3TC support, and textures then keep their
        // format.
        fCompress = pDevice->GetCapabilities(capabilities) == 0 &&
                    (capabilities.featureFlags & K3DRenderDevice::featureS3TC) != 0;
    }
    PrepareOwnAssetsForContext(pDevice, fCompress);
}

// Visits this document's own records, not those of attached trees; imports are reached through
// their composers instead.
void K3DSceneComposer::PrepareOwnAssetsForContext(K3DRenderDevice *pDevice, bool fCompress)
{
    for (uint32_t i = 0; i < m_pAssets->GetRecordCount(); ++i)
    {
        ResourceContainer *pRecord = m_pAssets->GetRecordAt(i);
        // Null while a record still waits for its procedure to deliver an object. Such a record is
        // skipped here, not run.
        NSLObject *pObject = pRecord != nullptr ? pRecord->GetHeldObject() : nullptr;
        if (pObject == nullptr)
            continue;
        if (pRecord->IsKind(kindImage))
        {
            if (KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(pObject))
                pDevice->CommitImage(pImage, prepareTimeout);
        }
        else if (pRecord->IsKind(kindModel))
        {
            K3DModelBuffer *pModel = KSystem::TypedCast<K3DModelBuffer>(pObject);
            if (pModel == nullptr)
                continue;
            // Compression must come before the model hands over its resources, or the device would
            // be given the uncompressed images.
            if (fCompress)
                CompressModelTextures(SharedModelOf(pModel));
            pModel->PrepareDeviceResources(pDevice, prepareTimeout);
        }
        else if (pRecord->IsKind(kindShader))
        {
            // The call is made for its effect of building the program; the returned value isn't
            // used.
            if (UserShader *pShader = KSystem::TypedCast<UserShader>(pObject))
                pShader->GetProgram(pDevice, nullptr, nullptr);
        }
    }
}

// Unlike the context variant, the document's own assets go before its imports, and no compression
// is considered. Clearing the imports bit again limits the walk to one level.
void K3DSceneComposer::PrepareAssetsForRenderer(K3DRenderDevice *pDevice, uint32_t nFlags)
{
    if (pDevice == nullptr)
        return;
    PrepareOwnAssetsForRenderer(pDevice);
    if ((nFlags & prepareImports) != 0)
        for (ImportEntry *pEntry : m_imports)
            if (K3DSceneComposer *pComposer = pEntry->GetComposer())
                pComposer->PrepareAssetsForRenderer(pDevice, nFlags & ~prepareImports);
}

// Shader records have no branch here and are passed over.
void K3DSceneComposer::PrepareOwnAssetsForRenderer(K3DRenderDevice *pDevice)
{
    for (uint32_t i = 0; i < m_pAssets->GetRecordCount(); ++i)
    {
        ResourceContainer *pRecord = m_pAssets->GetRecordAt(i);
        NSLObject *pObject = pRecord != nullptr ? pRecord->GetHeldObject() : nullptr;
        if (pObject == nullptr)
            continue;
        if (pRecord->IsKind(kindImage))
        {
            if (KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(pObject))
                pDevice->CommitImage(pImage, prepareTimeout);
        }
        else if (pRecord->IsKind(kindModel))
        {
            K3DModelBuffer *pModel = KSystem::TypedCast<K3DModelBuffer>(pObject);
            if (pModel == nullptr)
                continue;
            // Texture images in the layout a texture needs (nothing for
            // those already prepared), then the vertex buffer.
            K3DTextureLibrary &textures = pModel->GetTextureLibrary();
            for (uint32_t n = 0; n < textures.GetOwnTextureCount(); ++n)
                if (KGLImageObject *pImage = textures.GetTextureAt((int)n))
                    pImage->NormalizeToTexture(pImage->GetBufferFlags());
            if (K3DVertexBufferInterface *pBuffer = KSystem::TypedCast<K3DVertexBufferInterface>(pObject))
                pDevice->CommitVertexBuffer(pBuffer, prepareTimeout);
        }
    }
}

} // namespace KovaraGL
