// The model buffer's files: loading and saving through the model format
// table's loaders and savers, and the meta information.
#include "threed/anim/k3d_model_buffer.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_status.h"
#include "threed/formats/k3d_model_format_table.h"
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/formats/k3d_model_saver_interface.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_xml_model_loader.h"

namespace KovaraGL {

using KSystem::KXMLDocument;

namespace {

// The unit in which the render vertex buffer grows while a file is read.
constexpr uint32_t kLoadBufferUnitSize = 61440;

const wchar_t *const kXMLModelMIMEType = L"application/x-xmlmdf";

} // namespace

// After every read: the table keys become the bones' names again and the
// skeleton's simulation restarts from the pose read; the physics-bones
// flag follows the bones read, and the bones are marked changed so that
// the next draw sends their matrices.
void K3DModelBuffer::FinishLoadingBones()
{
    SyncBoneNames();
    m_boneRoot.ResetDynamics();
    UpdatePhysicsBonesFlag();
    SetBonesModified(true);
}

int K3DModelBuffer::RunModelLoader(K3DModelLoaderInterface *pLoader, KSystem::KFileInterface *pFile)
{
    if (pLoader == nullptr)
        return KSystem::statusFailed;
    const int nResult = pLoader->LoadModel(*this, pFile);
    FinishLoadingBones();
    delete pLoader;
    return nResult;
}

int K3DModelBuffer::LoadFile(const wchar_t *pwszPath, const wchar_t *pwszMimeType)
{
    if (pwszPath == nullptr)
        return KSystem::statusFailed;
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    int nResult;
    const int32_t index = pwszMimeType == nullptr ? k3dFindModelFormatByExtension(k3dModelPathExtension(pwszPath)) : -1;
    if (index >= 0)
        nResult = RunModelLoader(K3DModelLoaderInterface::CreateLoader(index), pFile);
    else
        nResult = LoadModel(pFile, pwszMimeType);
    delete pFile;
    return nResult;
}

int K3DModelBuffer::LoadModel(KSystem::KFileInterface *pFile, const wchar_t *pwszMimeType)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    ClearBuffer();
    m_boneRoot.ResetWeightMap(this);
    SetBufferUnitSize(kLoadBufferUnitSize);
    if (pwszMimeType != nullptr)
    {
        const int32_t index = k3dFindModelFormatByMIMEType(pwszMimeType);
        if (index >= 0)
        {
            if (K3DModelLoaderInterface *pLoader = K3DModelLoaderInterface::CreateLoader(index))
                return RunModelLoader(pLoader, pFile);
        }
    }
    int nResult;
    if (pwszMimeType != nullptr && KSystem::KString::CompareNoCaseText(pwszMimeType, kXMLModelMIMEType) == 0)
    {
        // The XML loader could not be made through the factory: the document
        // is read here and handed to a loader of our own.
        KXMLDocument document;
        KSystem::KParserErrorTracer errors;
        KXMLDocument *pModel = nullptr;
        if (document.ReadDocument(*pFile, &errors) == 0)
            pModel = document.GetChild(L"model");
        if (pModel == nullptr)
            nResult = KSystem::statusFailed;
        else
        {
            K3DStdXMLModelLoader loader;
            nResult = loader.ReadModel(*this, *pModel, pFile);
        }
    }
    else
    {
        K3DStdModelLoader loader;
        nResult = loader.LoadModel(*this, pFile);
    }
    FinishLoadingBones();
    return nResult;
}

int K3DModelBuffer::SaveFile(const wchar_t *pwszPath, const wchar_t *pwszMimeType, const wchar_t *pwszImageMimeType)
{
    if (pwszPath == nullptr)
        return KSystem::statusFailed;
    // OpenFile falls back on the URL opener and a plain file only without an
    // environment, or when the environment permits writing anywhere.
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                        KSystem::KFileOpener::openMakeDirectories);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const int nResult = SaveModel(pFile, pwszMimeType, pwszImageMimeType);
    delete pFile;
    return nResult;
}

int K3DModelBuffer::SaveModel(KSystem::KFileInterface *pFile, const wchar_t *pwszMimeType,
                              const wchar_t *pwszImageMimeType)
{
    if (pFile == nullptr)
        return KSystem::statusFailed;
    K3DModelSaverInterface *pSaver = K3DModelSaverInterface::CreateSaverFromMIMEType(pwszMimeType);
    if (pSaver == nullptr)
        return KSystem::statusFailed;
    if (pwszImageMimeType != nullptr)
    {
        const bool bXML = K3DModelSaverInterface::IsXMLSaverMIMEType(pwszMimeType);
        pSaver->SetImageFormat(pwszImageMimeType,
                               bXML ? K3DModelSaverInterface::ImageExtensionForMIMEType(pwszImageMimeType) : nullptr,
                               nullptr);
    }
    const int nResult = pSaver->SaveModel(pFile, *this);
    delete pSaver;
    return nResult;
}

// Meta information ---------------------------------------------------------------------

namespace {

const wchar_t *const kMetaInfoTag = L"meta_info";

// The "meta_info" element: the document itself when it is an element of
// that name, else its first child element of that name; null when neither.
KXMLDocument *FindMetaElement(KXMLDocument &document)
{
    if (document.GetNodeType() == KXMLDocument::nodeElement)
        return KSystem::KString::CompareText(document.GetTag().GetBuffer(), kMetaInfoTag) == 0 ? &document : nullptr;
    return document.GetChild(kMetaInfoTag);
}

// Removes the first child element of the tag: the element is rebuilt
// from copies of its other children (the document offers no removal).
void RemoveFirstChildElement(KXMLDocument &element, const wchar_t *pwszTag)
{
    const int iChild = element.FindChild(KXMLDocument::nodeElement, pwszTag);
    if (iChild < 0)
        return;
    KXMLDocument kept;
    if (kept.CopyFrom(element) != 0)
        return;
    element.RemoveAll();
    element.SetTag(kept.GetTag().GetBuffer());
    element.SetTextNode(kept.GetTextValue().GetBuffer(), kept.GetNodeType());
    for (uint32_t i = 0; i < kept.GetAttributeCount(); ++i)
    {
        const KXMLDocument::AttributeEntry *pEntry = kept.GetAttributeAt(i);
        element.SetAttribute(pEntry->m_key.GetBuffer(), pEntry->m_value->m_strText.GetBuffer());
    }
    for (uint32_t i = 0; i < kept.GetChildCount(); ++i)
    {
        if ((int)i == iChild)
            continue;
        KXMLDocument *pCopy = element.CreateNode();
        if (pCopy == nullptr || pCopy->CopyFrom(*kept.GetChildAt(i)) != 0)
        {
            delete pCopy;
            continue;
        }
        element.AddChildNode(pCopy);
    }
}

} // namespace

int K3DModelBuffer::GetMetaInfo(MetaInfo &info)
{
    info.dwFlags = 0;
    info.fpScaleX = info.fpScaleY = info.fpScaleZ = 1.0f;
    info.pwszSourceFile = nullptr;
    info.pEditLog = nullptr;
    KXMLDocument *pMeta = FindMetaElement(m_metaInfo);
    if (pMeta == nullptr)
        return KSystem::statusFailed;
    if (KXMLDocument *pImport = pMeta->GetChild(L"import"))
    {
        info.dwFlags |= MetaInfo::flagImport;
        info.fpScaleX = (float)pImport->GetAttrReal(L"scale_x", 1.0);
        info.fpScaleY = (float)pImport->GetAttrReal(L"scale_y", 1.0);
        info.fpScaleZ = (float)pImport->GetAttrReal(L"scale_z", 1.0);
        if (KSystem::KString *pSource = pImport->GetAttribute(L"src_file"))
            info.pwszSourceFile = pSource->GetBuffer();
    }
    if (KXMLDocument *pEditLog = pMeta->GetChild(L"edit_log"))
    {
        info.dwFlags |= MetaInfo::flagEditLog;
        info.pEditLog = pEditLog;
    }
    return KSystem::statusSuccess;
}

void K3DModelBuffer::SetMetaInfo(const MetaInfo &info)
{
    KXMLDocument *pMeta = FindMetaElement(m_metaInfo);
    if (pMeta == nullptr)
    {
        m_metaInfo.RemoveAll();
        m_metaInfo.SetTag(kMetaInfoTag);
        pMeta = &m_metaInfo;
    }
    if ((info.dwFlags & MetaInfo::flagImport) != 0)
    {
        if (KXMLDocument *pImport = pMeta->GetOrAddElement(L"import"))
        {
            pImport->SetAttrReal(L"scale_x", info.fpScaleX);
            pImport->SetAttrReal(L"scale_y", info.fpScaleY);
            pImport->SetAttrReal(L"scale_z", info.fpScaleZ);
            if (info.pwszSourceFile != nullptr)
            {
                // The text may be the attribute's own (from GetMetaInfo).
                const KSystem::KString strSource(info.pwszSourceFile);
                pImport->SetAttribute(L"src_file", strSource.GetBuffer());
            }
            else
                pImport->RemoveAttribute(L"src_file");
        }
    }
    if ((info.dwFlags & MetaInfo::flagEditLog) != 0)
    {
        if (info.pEditLog != nullptr)
        {
            KXMLDocument *pEditLog = pMeta->GetOrAddElement(L"edit_log");
            // Copying the element onto itself would empty it first.
            if (pEditLog != nullptr && pEditLog != info.pEditLog)
            {
                KXMLDocument copy;
                if (copy.CopyFrom(*info.pEditLog) == 0)
                {
                    pEditLog->RemoveAll();
                    pEditLog->CopyFrom(copy);
                    pEditLog->SetTag(L"edit_log");
                }
            }
        }
        else
            RemoveFirstChildElement(*pMeta, L"edit_log");
    }
}

} // namespace KovaraGL
