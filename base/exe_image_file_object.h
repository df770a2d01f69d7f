// The resource section of a 32-bit Windows PE executable image.
//
// Two ways of opening an image:
//   OpenPEImageFile  keeps the source file and loads only its head (the file
//                    from offset 0 up to the first resource datum: headers,
//                    section table and resource directory).  A resource
//                    selected with OpenResource is then read through this
//                    object as a read-only file, straight from the source.
//   OpenPEImage      holds the whole image in memory (mapped or read) for
//                    EnumResources, which hands each resource's bytes to the
//                    virtual OnEnumResource.
//
// Type and name arguments are a text (system ANSI code page) or a numeric
// id: a value below 0x10000 is an id.  Texts match named directory entries
// exactly (no case folding) and ids match numbered entries only.  Language 0
// means any language.
//
// A copy of an open image can also be written with its resource section
// rebuilt: declare every resource (AddResourceEntry), write the image up to
// the section, the new directory and the updated headers
// (BeginWritingPEImage), then each resource's bytes (WriteResourceData) and
// finish (EndWritingPEImage).  The resource section must be the last section
// of the image, in the file and in memory, with nothing after its raw data.
//
// Every operation that can fail returns a message text (a constant) or null
// for success.  Every offset, count and length taken from the image is
// checked against the bytes held and the section's raw data before it is
// used, so a damaged image gives a message, never a fault.
#pragma once

#include "base/nptr_array.h"
#include "base/system/nsl_file_object.h"

class NSL_EXPORT EXEImageFileObject : public NSLFileObject
{
    NSL_DECLARE_RUNTIME_CLASS(EXEImageFileObject)

public:
    EXEImageFileObject();
    virtual ~EXEImageFileObject();

    // Loads the head of the image stored in the file and keeps the file as
    // the source of later reads (not owned; it must outlive its use).
    const char *OpenPEImageFile(NSLFileObject *pFile);
    // Holds the whole image: with bMap and an NRawFile, a read-only view of
    // a file mapping; otherwise a heap block filled from the file.  No
    // source file stays attached.
    const char *OpenPEImage(NSLFileObject *pFile, bool bMap);
    // Releases the image and forgets the source file, the header pointers
    // and the current resource.  The source file is not closed.
    void ClosePEImage();

    // Selects a resource of an image opened by OpenPEImageFile and places
    // the source file at its first byte.  A failed lookup leaves the
    // previous selection as it was.
    const char *OpenResource(const char *pszType, const char *pszName, uint16_t nLanguage);
    NSLResult CloseResource();

    // Calls OnEnumResource for every resource of an image opened by
    // OpenPEImage that passes the filters (null type or name: any;
    // language 0: any), in directory order.  A non-null result of the hook
    // ends the walk and is returned.
    const char *EnumResources(const char *pszType, const char *pszName, uint16_t nLanguage);

    // The selected resource as a read-only file; positions count from its
    // first byte and stop at its end.  Duplicate is not supported (null) and
    // Write writes nothing.
    NSLFileObject *Duplicate() override;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint32_t GetLength() override;
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override;
    uint32_t GetPosition() override;

    // Receives each resource found by EnumResources: the type and name as
    // texts (named entries, converted to the system ANSI code page) or ids,
    // the language, and the bytes inside the in-memory image.  Null
    // continues the walk; the base returns null.
    virtual const char *OnEnumResource(const char *pszType, const char *pszName,
                                       uint16_t nLanguage, const void *pData, uint32_t nSize);

    // ---- Writing a copy with a rebuilt resource section -----------------

    // An IMAGE_RESOURCE_DATA_ENTRY: OffsetToData is an RVA.
    struct ResourceDataEntry
    {
        uint32_t OffsetToData;
        uint32_t Size;
        uint32_t CodePage;
        uint32_t Reserved;
    };
    // One language of one resource.
    struct NRsrcDataEntry
    {
        uint32_t m_nLanguage;
        // Offset of its data entry within the data-entry area.
        uint32_t m_nEntryOffset;
        ResourceDataEntry m_entry;
    };
    // One type (of names) or one name (of languages), identified by a text:
    // the caller's text in UTF-16, or "#" and the decimal id.
    template <class Child> struct NRsrcList
    {
        NWideString m_strId;
        // The numeric id of an identifier that starts with "#".
        bool m_bNumeric = false;
        uint32_t m_nId = 0;
        // The directory table's counts and the entry that points to it.
        uint16_t m_nNamedEntries = 0;
        uint16_t m_nIdEntries = 0;
        uint32_t m_nName = 0;
        uint32_t m_nOffsetToData = 0;
        NObjArray<Child> m_children;
    };
    struct NRsrcDataList : NRsrcList<NRsrcDataEntry>
    {
    };
    struct NRsrcNameList : NRsrcList<NRsrcDataList>
    {
    };

    // Declares a resource of the given size (a repeated declaration keeps
    // the last size).  0, or 1 when no entry can be made (an identifier
    // "#..." that is not an id below 0x10000, or no memory).
    NSLResult AddResourceEntry(const char *pszType, const char *pszName, uint16_t nLanguage, uint32_t nSize);
    // Writes the image up to its resource section, the new resource
    // directory and the updated headers into the output file, which is kept
    // for WriteResourceData.  Every check is made before the first byte is
    // written, so a refused image leaves the output as it was.
    const char *BeginWritingPEImage(NSLFileObject *pOutput);
    // Writes a declared resource's bytes at its place: at most its size.
    const char *WriteResourceData(const char *pszType, const char *pszName, uint16_t nLanguage,
                                  const void *pData, uint32_t nBytes);
    // The same, copied from the source file in blocks of 4096 bytes until a
    // short read or the declared size.
    const char *WriteResourceData(const char *pszType, const char *pszName, uint16_t nLanguage,
                                  NSLFileObject *pSource);
    // Empties the list of declarations and forgets the output file.
    NSLResult EndWritingPEImage();
    // The data entry of a declaration, made when bCreate is true; null
    // when there is none (or it cannot be made).
    ResourceDataEntry *FindResourceEntry(const char *pszType, const char *pszName, uint16_t nLanguage,
                                         bool bCreate);

protected:
    // The file given to OpenPEImageFile; null otherwise.
    NSLFileObject *m_pSourceFile;
    // The Win32 file-mapping handle while the image is a mapped view.
    void *m_hMapping;
    // The image bytes: a mapped view or a block on the default heap.
    uint8_t *m_pImage;
    // The length of the whole source file.
    uint32_t m_nImageLength;
    // Pointers into m_pImage; null when no image is held.
    const uint8_t *m_pFileHeader;
    const uint8_t *m_pOptionalHeader;
    const uint8_t *m_pSectionTable;
    const uint8_t *m_pResourceSection;
    // The selected resource: its position in the source file and its size;
    // both 0 when none is selected.
    uint32_t m_nResourceOffset;
    uint32_t m_nResourceSize;
    // The bytes held at m_pImage: the head after OpenPEImageFile, the whole
    // image after OpenPEImage.
    uint32_t m_nImageBytes;
    // The declared resources, in the order their tables are written.
    NObjArray<NRsrcNameList> m_resourceList;
    // The file given to BeginWritingPEImage; null when not writing.
    NSLFileObject *m_pOutputFile;

private:
    // Positions the output at a declared resource's data; its size limit
    // goes to *pnSize.
    const char *SeekResourceData(const char *pszType, const char *pszName, uint16_t nLanguage,
                                 uint32_t *pnSize);
    // Sets the header pointers into the image; e_lfanew and the positions
    // of the section table and the resource section header are known valid.
    void SetHeaderPointers(uint32_t nNewHeader, uint32_t nSectionTable, int64_t nResourceSection);
    // The part of the image the resource directory may be read from: the
    // bytes held, cut at the end of the resource section's raw data.
    uint64_t GetDirectoryLimit() const;
};
