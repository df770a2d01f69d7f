// Serialisable objects: KovaraGL::KGLObject, the class-name factory map
// through which objects are re-created from the name stored with them, the
// object record that frames one object in a byte stream, and the per-thread
// saving mapper of shared objects written as names.
//
// Object record (all numbers little-endian):
//   u32 n           UTF-16 code units of the class name; 0 for a null object,
//                   and then nothing follows
//   2n bytes        the class name, no terminator
//   u32 size        bytes of the body; 0x80000000 when the writer could not
//                   go back to patch it
//   size bytes      what the class's SaveObject wrote
// Records nest: a body holds the records of the objects its object owns.
//
// The factory map lives on the raw allocator (the page heap), never on an
// engine heap, so the library's shut-down neither reports it nor takes it
// away: it is filled before the program's start-up and used across any
// number of start-ups and shut-downs.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"

namespace KovaraGL {

class KGLObject;

// Creation function of a class registered by name: a new object on the
// default heap, or null when memory runs out.
typedef NSLObject *(*NewObjectFunc)();

// One entry of the factory map: on the raw allocator, so that no engine
// heap's shut-down reports or frees it.
struct NSL_EXPORT KGLNewObjectFuncEntry
{
    KSystem::KString m_key;
    NewObjectFunc m_value;

    KGLNewObjectFuncEntry(const wchar_t *pwszKey, const NewObjectFunc &value) : m_key(pwszKey), m_value(value) {}
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

typedef KSystem::KStrSortArray<NewObjectFunc, KGLNewObjectFuncEntry> KGLNewObjectFuncMap;

// One entry of the constant built-in factory table.
struct KGLBuiltinFactoryEntry
{
    const wchar_t *m_pwszClassName;
    NewObjectFunc m_pfnNewObject;
};

class NSL_EXPORT KGLObject : public KSystem::KObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLObject)

public:
    enum : uint32_t
    {
        // Body size of a record whose writer could not patch it.
        bodySizeUnknown = 0x80000000u,
        // Longest class name a record may carry, in code units; a longer one
        // is corrupt input, refused before anything is allocated.
        maxClassNameLength = 1024,
    };

    KGLObject() {}
    virtual ~KGLObject();

    // A new object of the same class, or null (the class cannot be copied).
    virtual KGLObject *Duplicate();
    // Writes the object's body through the stream's output face; 0 success.
    virtual int SaveObject(KSystem::KFileInterface *pStream);
    // Reads the object's body through the stream's input face; 0 success.
    virtual int LoadObject(KSystem::KFileInterface *pStream);
    // Called on a whole tree after it was read, so that objects can bind to
    // each other; 0.
    virtual int OnLoaded();

    // The creation function registered for this class.
    static NSLObject *CreateObject();

    // Factory map ------------------------------------------------------------

    // Registers the creation function under the class name (8-bit text in
    // the system ANSI code page, converted to UTF-16): a name registered
    // before gets the new function.  Installs the page heap behind the raw
    // allocator first, since it runs before the program's start-up.
    // Returns pfnNewObject.
    static NewObjectFunc AddNewObjectFunc(const char *pszClassName, NewObjectFunc pfnNewObject);
    // A new object of the named class (built-in table first, then the map),
    // or null for an unknown or null name or when memory runs out.
    static NSLObject *NewObject(const wchar_t *pwszClassName);
    // Where the map keeps the creation function of the name, or null.
    static NewObjectFunc *FindNewObjectFunc(const wchar_t *pwszClassName);
    // Empties the map for good (for a process that frees it at exit).
    static void FreeNewObjectFuncMap();
    // The constant built-in table, sorted by UTF-16 code units.
    static const KGLBuiltinFactoryEntry *GetBuiltinFactoryTable(uint32_t &nCount);

    // Records ----------------------------------------------------------------

    // Writes one record of the object (or the null record).  0 success;
    // otherwise the object's SaveObject status, or 1 when the record's head
    // or its patched size could not be written.
    static int WriteObject(KGLObject *pObject, KSystem::KFileInterface *pStream);
    // Reads one record: a new object the caller owns, or null.  Whenever a
    // record yields no object after its body size was read, the stream is
    // left at the end of the record (unless its size is unknown), so that
    // the caller can read on after it.
    static KGLObject *ReadObject(KSystem::KFileInterface *pStream);

    // The map: null until the first registration.
    static KGLNewObjectFuncMap *m_mapNewObjectFunc;

    // The class name in UTF-16 as registration converts it.
    static void ConvertClassName(KSystem::KString &strName, const char *pszClassName);
    // Installs the page heap behind the raw allocator when that was not done.
    static void InstallRawAllocator();
};

// Shared objects of one save or load, written as names instead of records.
// The mapper owns its entries and their names, not the objects.  It is the
// current mapper of at most the thread that attached it.
class NSL_EXPORT KGLObjectSavingMapper : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLObjectSavingMapper)

public:
    KGLObjectSavingMapper();
    // Detaches the mapper when it is the calling thread's current one, then
    // frees its entries.
    virtual ~KGLObjectSavingMapper();

    // The name the object is registered under (owned by the mapper), or null.
    virtual const wchar_t *FindName(const KGLObject *pObject);
    // The object registered under exactly the name (null matches the empty
    // name), or null.
    virtual KGLObject *FindObject(const wchar_t *pwszName);

    // An object registered before is renamed; otherwise a name registered
    // before is rebound to the object; otherwise a new entry is appended.
    // 0, or 1 when memory ran out.
    int RegisterObject(const wchar_t *pwszName, KGLObject *pObject);
    // Writes the object's registered name as u32 n and n UTF-16 units (n = 0
    // alone for null or an unregistered object).  0; 1 when a non-null
    // object has no name or the stream took fewer bytes than offered.
    int WriteObjectReference(KSystem::KFileInterface *pStream, KGLObject *pObject, void *pReserved = nullptr);
    // Reads a name as ReadObject reads a class name and answers the object
    // registered under it, or null.
    KGLObject *ReadObjectReference(KSystem::KFileInterface *pStream);

    // The calling thread's current mapper, or null.
    static KGLObjectSavingMapper *GetCurrent();
    // Makes this mapper the calling thread's current one.
    void Attach();
    // The calling thread has no current mapper afterwards.
    static void Detach();

    uint32_t GetLength() const { return m_arrayEntries.GetLength(); }

private:
    struct Entry
    {
        KSystem::KString m_strName;
        KGLObject *m_pObject;
    };

    KSystem::KPointerArray<Entry> m_arrayEntries;
};

} // namespace KovaraGL
