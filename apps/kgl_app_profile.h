// KovaraGL::KGLAppProfile: the per-user profile of an application, an XML
// document whose root element is `profile`, kept in a file compressed and
// enciphered with a password.
//
// File layout (little-endian): L, the byte length of the XML text (a reader
// refuses more than 0x10000000); the masked Crypt32 multiplier, in the
// clear; then the Crypt32-enciphered Qorda-N code of the L bytes of text
// that the document writer produces.  Nothing checks the password: a wrong
// one shows only as data that does not decode to L bytes or to XML.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLAppProfile : public KSystem::KXMLDocument
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAppProfile)

public:
    enum : uint32_t
    {
        MaxTextLength = 0x10000000u,
        BitStreamBufferSize = 4096,
    };

    // Empty: no path, no root.
    KGLAppProfile();
    virtual ~KGLAppProfile();
    KGLAppProfile(const KGLAppProfile &) = delete;
    KGLAppProfile &operator=(const KGLAppProfile &) = delete;

    // Reads the file (through the default environment, the URL schemes,
    // then the operating system).  0 with the path and the root set; 1 on
    // any failure, the path kept and the root null.
    int LoadProfile(const wchar_t *pwszPath, const wchar_t *pwszPassword);
    // Writes the document to the file; the path member stays.  0, or 1 when
    // the file cannot be made or a write falls short.
    int SaveProfile(const wchar_t *pwszPath, const wchar_t *pwszPassword);
    // To the profile's own path; 1 when it has none.
    int SaveProfile(const wchar_t *pwszPassword);
    // Clears the document, makes a new `profile` root and sets the path.
    void CreateProfile(const wchar_t *pwszPath);
    // The element at the backslash path below the root, missing elements
    // appended along the way; a null path gives the root; null without a
    // root (or when memory runs out).
    KSystem::KXMLDocument *GetNode(const wchar_t *pwszPath);
    const KSystem::KString &GetPath() const { return m_strPath; }
    void SetPath(const wchar_t *pwszPath) { m_strPath = pwszPath; }
    KSystem::KXMLDocument *GetRoot() const { return m_pRoot; }

    // The document as the file holds it, and back: the enciphering and
    // decoding halves of SaveProfile and LoadProfile over open streams.
    int WriteProfileStream(KSystem::KOutputStream &stream, const wchar_t *pwszPassword);
    int ReadProfileStream(KSystem::KInputStream &stream, const wchar_t *pwszPassword);

protected:
    // The `profile` element of a document just read: a top-level one, else
    // one below the top-level element, appended there when missing.
    KSystem::KXMLDocument *FindOrAddRoot();

    KSystem::KString m_strPath;
    KSystem::KXMLDocument *m_pRoot;
};

} // namespace KovaraGL
