// Value persistence: every script value saves itself as a self-describing
// object record (a byte stream) or object element (an XML node) and is read
// back from one.  A value writes only its own body; values that hold other
// values (references, arrays, member tables) write each held value as a
// nested record through the functions here.
//
// Stream record: a 32-bit length of what follows, a type code (0 to 6 the
// value-type id, 13 a map, 14 a class-named object followed by the class
// name, 255 null), then the body.  A record's body is read through a view
// limited to the record's own bytes, so a damaged body can never read into
// the record after it; the reader always continues after the recorded end.
// Records and elements nest at most maxNesting levels deep, on writing and
// on reading (a value that holds itself would otherwise recurse without end).
#pragma once

#include "velnor/vn_object.h"

namespace KSystem {
class KFileInterface;
class KXMLDocument;
class KString;
} // namespace KSystem

namespace Velnor {

class VNContext;

enum : int32_t
{
    recordNumber = 0,
    recordInteger = 1,
    recordBoolean = 2,
    recordString = 3,
    recordArray = 4,
    recordReference = 5,
    recordPointer = 6,
    recordMap = 13,
    recordNamedClass = 14,
    recordNull = 255,
};

enum : int32_t
{
    maxRecordNesting = 256,
};

// 0 written; 1 on a short write, a failed nested record or nesting too deep,
// or the body's own failure code (-1 for a value without a stream form).  On failure the stream is left just
// after the record's length field.
NSL_EXPORT int WriteObjectRecord(VNObject *pValue, VNContext *pContext, KSystem::KFileInterface *pFile);
// The type code, the class name and the body without the length.
NSL_EXPORT int WriteObjectBody(VNObject *pValue, VNContext *pContext, KSystem::KFileInterface *pFile);
// The value read (one count for the caller) or null; the file is left just
// after the record's recorded end (or at the end of the data).
NSL_EXPORT VNObject *ReadObjectRecord(VNContext *pContext, KSystem::KFileInterface *pFile);
NSL_EXPORT VNObject *ReadObjectBody(VNContext *pContext, KSystem::KFileInterface *pFile);
// The element becomes the value's element (tag of its script class name,
// "null" for null); 0 written, else the value's WriteToXML result.
NSL_EXPORT int WriteObjectElement(VNContext *pContext, VNObject *pValue, KSystem::KXMLDocument *pElement);
NSL_EXPORT VNObject *ReadObjectElement(VNContext *pContext, KSystem::KXMLDocument *pElement);
// The first child of the node that is an element, or null.
NSL_EXPORT KSystem::KXMLDocument *FirstChildElement(KSystem::KXMLDocument *pNode);
// Appends a new child element to the parent and writes the value into it.
NSL_EXPORT int AppendObjectElement(VNContext *pContext, VNObject *pValue, KSystem::KXMLDocument *pParent);

// Little-endian fields of the bodies.  Writers: true when written in full.
// Readers: true when read in full.
namespace VNRecordIO {

NSL_EXPORT bool WriteByte(KSystem::KFileInterface *pFile, uint8_t nValue);
NSL_EXPORT bool WriteInt32(KSystem::KFileInterface *pFile, int32_t nValue);
NSL_EXPORT bool WriteInt64(KSystem::KFileInterface *pFile, int64_t nValue);
NSL_EXPORT bool WriteDouble(KSystem::KFileInterface *pFile, double rValue);
// A 32-bit count of UTF-16 units, then the units.
NSL_EXPORT bool WriteText(KSystem::KFileInterface *pFile, const wchar_t *pwszText, uint32_t nLength);
NSL_EXPORT bool WriteText(KSystem::KFileInterface *pFile, const KSystem::KString &strText);
NSL_EXPORT bool ReadByte(KSystem::KFileInterface *pFile, uint8_t &nValue);
NSL_EXPORT bool ReadInt32(KSystem::KFileInterface *pFile, int32_t &nValue);
NSL_EXPORT bool ReadInt64(KSystem::KFileInterface *pFile, int64_t &nValue);
NSL_EXPORT bool ReadDouble(KSystem::KFileInterface *pFile, double &rValue);
// A counted text; -1 reads as the empty text.  A count beyond the bytes the
// file has left fails before anything is allocated (the text is then empty).
NSL_EXPORT bool ReadText(KSystem::KFileInterface *pFile, KSystem::KString &strText);
// The bytes left behind the position; the largest value when the file cannot
// tell.
NSL_EXPORT uint64_t BytesLeft(KSystem::KFileInterface *pFile);
// Called by a body reader that finds a count or length its record's bytes
// cannot hold: the record then reads as null (the enclosing records stand).
NSL_EXPORT void MarkCorrupt();

} // namespace VNRecordIO

} // namespace Velnor
