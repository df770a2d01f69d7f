/*
 * Turns an XML tree into a compressed, enciphered stream and back. Saving serialises the tree to a
 * memory buffer, then pushes it through encoder, bit stream and cipher into the file; loading
 * pulls the bytes through the same chain in reverse and parses the result. The two directions must
 * agree on the eight header bytes and the password. m_pRoot points into the tree that the object
 * itself holds, so it is reset whenever that tree is emptied, and GetNode starts from it.
 */
#include "apps/kgl_app_profile.h"

#include "apps/kgl_app_files.h"
#include "base/nsl_little_endian.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "win32/kovara/ksys_environment.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAppProfile, KSystem::KXMLDocument)

namespace KovaraGL {

namespace {

const wchar_t kRootTag[] = L"profile";

// Reads exactly the count unless the stream ends first; the bytes read.
uint32_t ReadFully(KSystem::KInputStream &stream, uint8_t *pBytes, uint32_t nCount)
{
    uint32_t nDone = 0;
    while (nDone < nCount)
    {
        const uint32_t n = stream.Read(pBytes + nDone, nCount - nDone);
        // A count above what was asked would make nCount - nDone wrap round on the next pass, so
        // it ends the read like the end of the stream.
        if (n == 0 || n > nCount - nDone)
            break;
        nDone += n;
    }
    return nDone;
}

} // namespace

KGLAppProfile::KGLAppProfile() : m_pRoot(nullptr) {}

KGLAppProfile::~KGLAppProfile() {}

KSystem::KXMLDocument *KGLAppProfile::FindOrAddRoot()
{
    KSystem::KXMLDocument *pRoot = GetChild(kRootTag);
    if (pRoot != nullptr)
        return pRoot;
    // A document with another top-level element keeps it as it is and gains
    // the profile below it, so that the file stays one well-formed tree.
    for (uint32_t i = 0; i < GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = GetChildAt(i);
        if (pChild != nullptr && pChild->GetNodeType() == nodeElement)
            return pChild->GetOrAddElement(kRootTag);
    }
    return GetOrAddElement(kRootTag);
}

int KGLAppProfile::ReadProfileStream(KSystem::KInputStream &stream, const wchar_t *pwszPassword)
{
    uint8_t bytHeader[8];
    if (ReadFully(stream, bytHeader, 4) != 4)
        return 1;
    const uint32_t nLength = nsl::GetU32(bytHeader);
    // The length is tested before a decoder is set up; anything above MaxTextLength fails here.
    if (ReadFully(stream, bytHeader + 4, 4) != 4 || nLength > MaxTextLength)
        return 1;

    // The reading chain is pull-driven: decoder asks bits, bits asks cipher, cipher asks stream.
    // The header was read from stream directly, so the cipher starts at the ninth byte.
    Qorda::KGLDecrypt32InputStream cipher(&stream);
    cipher.SetPassword(pwszPassword);
    cipher.SetMaskedMultiplier(nsl::GetU32(bytHeader + 4));
    Qorda::KGLDecodeBitStream bits(BitStreamBufferSize);
    if (!bits.IsValid())
        return 1;
    bits.AttachInputStream(&cipher);
    Qorda::KGLQordaNDecodeContext decoder(&bits);
    if (decoder.PrepareDecoder() != 0)
        return 1;
    // The buffer grows block by block as decoded bytes arrive, so a length
    // that the data does not bear out costs no more than the data decodes.
    KSystem::KSmartBuffer text;
    if (text.ReadFromStream(decoder, static_cast<int>(nLength)) != nLength)
        return 1;

    // Up to this point a failure leaves the former tree and root as they were. The root is cleared
    // before RemoveAll because it points into the tree being emptied.
    m_pRoot = nullptr;
    RemoveAll();
    if (ReadDocument(text, nullptr) != 0)
        return 1;
    m_pRoot = FindOrAddRoot();
    return m_pRoot != nullptr ? 0 : 1;
}

int KGLAppProfile::LoadProfile(const wchar_t *pwszPath, const wchar_t *pwszPassword)
{
    KSystem::KFileInterface *pFile = OpenShellFile(pwszPath, KSystem::KEnvironment::openForReading);
    if (pFile == nullptr)
        return 1;
    const int nResult = ReadProfileStream(*pFile, pwszPassword);
    delete pFile;
    if (nResult != 0)
    {
        // ReadProfileStream can fail before it touches the root, so the root is cleared here for
        // every failure.
        m_pRoot = nullptr;
        return 1;
    }
    m_strPath = pwszPath;
    return 0;
}

int KGLAppProfile::WriteProfileStream(KSystem::KOutputStream &stream, const wchar_t *pwszPassword)
{
    KSystem::KSmartBuffer text;
    if (WriteDocument(text) != 0)
        return 1;
    const uint32_t nLength = static_cast<uint32_t>(text.GetLength());
    if (nLength > MaxTextLength)
        return 1;

    Qorda::KGLEncrypt32OutputStream cipher(&stream);
    cipher.SetPassword(pwszPassword);
    uint8_t bytHeader[8];
    // The length stored is that of the plain text, not of the compressed data, because the reader
    // uses it to know how many bytes to decode.
    nsl::PutU32(bytHeader, nLength);
    nsl::PutU32(bytHeader + 4, cipher.MakeMaskedMultiplier());
    if (stream.Write(bytHeader, 8) != 8)
        return 1;

    Qorda::KGLEncodeBitStream bits(BitStreamBufferSize);
    if (bits.HasFailed())
        return 1;
    bits.m_pOutputStream = &cipher;
    Qorda::KGLQordaNEncodeContext encoder(&bits);
    if (encoder.PrepareEncoder() != 0)
        return 1;
    text.Seek(0, 0);
    int nResult = text.WriteToStream(encoder, -1) == nLength ? 0 : 1;
    // The encoder is flushed first, since its last bits still have to pass through the cipher;
    // flushing the cipher first would leave them behind. Both flushes run even after a short
    // write.
    if (encoder.Flush() != 0)
        nResult = 1;
    if (cipher.Flush() != 0)
        nResult = 1;
    return nResult;
}

int KGLAppProfile::SaveProfile(const wchar_t *pwszPath, const wchar_t *pwszPassword)
{
    KSystem::KFileInterface *pFile = OpenShellFile(pwszPath, KSystem::KEnvironment::openForWriting);
    if (pFile == nullptr)
        return 1;
    const int nResult = WriteProfileStream(*pFile, pwszPassword);
    delete pFile;
    return nResult;
}

int KGLAppProfile::SaveProfile(const wchar_t *pwszPassword)
{
    if (m_strPath.GetLength() == 0)
        return 1;
    const KSystem::KString strPath(m_strPath);
    return SaveProfile(strPath.GetBuffer(), pwszPassword);
}

void KGLAppProfile::CreateProfile(const wchar_t *pwszPath)
{
    m_pRoot = nullptr;
    RemoveAll();
    m_pRoot = GetOrAddElement(kRootTag);
    m_strPath = pwszPath;
}

KSystem::KXMLDocument *KGLAppProfile::GetNode(const wchar_t *pwszPath)
{
    // Walks the path part by part from the root. With "a\\b", doubled backslash included, the
    // parts are "a", an empty one that is skipped, and "b", so the result is element b below a.
    KSystem::KXMLDocument *pNode = m_pRoot;
    if (pNode == nullptr || pwszPath == nullptr)
        return pNode;
    const wchar_t *pPart = pwszPath;
    while (pNode != nullptr)
    {
        const wchar_t *pEnd = pPart;
        while (*pEnd != 0 && *pEnd != L'\\')
            ++pEnd;
        // An empty part (doubled or outer backslashes) names no element.
        if (pEnd != pPart)
        {
            const KSystem::KString strTag(pPart, static_cast<int>(pEnd - pPart));
            pNode = pNode->GetOrAddElement(strTag.GetBuffer());
        }
        if (*pEnd == 0)
            break;
        pPart = pEnd + 1;
    }
    return pNode;
}

} // namespace KovaraGL
