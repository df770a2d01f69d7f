// Run-time class records: kind tests and casts through the primary chain and
// through interface bases, tests by name, same-class tests and allocation on
// the default heap.
#include "base/nsl_heap.h"
#include "base/nsl_object.h"

#include <gtest/gtest.h>

namespace Sample {

// Interfaces that do not derive from NSLObject still carry records.
class KReadFace
{
    NSL_DECLARE_INTERFACE_CLASS(KReadFace)
public:
    virtual ~KReadFace() {}
    virtual int Read() { return 1; }
    // This value and the 20 in KWriteFace differ, so reading through a pointer to the wrong
    // sub-object shows up as a wrong number.
    int m_nRead = 10;
};

class KWriteFace
{
    NSL_DECLARE_INTERFACE_CLASS(KWriteFace)
public:
    virtual ~KWriteFace() {}
    virtual int Write() { return 2; }
    int m_nWrite = 20;
};

class KOpener : public NSLObject
{
    // Adds only its own record, which gives the primary chain a middle link between KFile and
    // NSLObject.
    NSL_DECLARE_RUNTIME_CLASS(KOpener)
};

// KOpener is the first base and the primary one, so it shares the address of the whole object. The
// two interfaces sit at other addresses, and a cast to them has to adjust the pointer.
class KFile : public KOpener, public KReadFace, public KWriteFace
{
    NSL_DECLARE_RUNTIME_CLASS(KFile)
public:
    int m_nValue = 7;
};

// Lists no interfaces of its own, so finding KReadFace from here requires the search to go on into
// the record of KFile.
class KPlainFile : public KFile
{
    NSL_DECLARE_RUNTIME_CLASS(KPlainFile)
};

// The names are written qualified even inside the namespace, because the records carry this text
// and the tests by name compare against "Sample::KFile" in full. In each list the primary base
// comes right after the class.
NSL_IMPLEMENT_INTERFACE_CLASS(Sample::KReadFace)
NSL_IMPLEMENT_INTERFACE_CLASS(Sample::KWriteFace)
NSL_IMPLEMENT_RUNTIME_CLASS(Sample::KOpener, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Sample::KFile, Sample::KOpener, Sample::KReadFace, Sample::KWriteFace)
NSL_IMPLEMENT_RUNTIME_CLASS(Sample::KPlainFile, Sample::KFile)

} // namespace Sample

using namespace Sample;

TEST(ObjectModel, RecordsNameTheirClassAndPrimaryBase)
{
    EXPECT_STREQ("NSLObject", NSLObject::m_RuntimeClass.m_pszClassName);
    // The root ends the chain with a null base, which is where a walk along the primary bases
    // stops.
    EXPECT_EQ(nullptr, NSLObject::m_RuntimeClass.m_pBaseClass);
    EXPECT_EQ(nullptr, NSLObject::m_RuntimeClass.m_pfnCreateObject);
    EXPECT_STREQ("Sample::KFile", KFile::m_RuntimeClass.m_pszClassName);
    EXPECT_EQ(&KOpener::m_RuntimeClass, KFile::m_RuntimeClass.m_pBaseClass);
    EXPECT_EQ(nullptr, KReadFace::m_RuntimeClass.m_pBaseClass);

    KPlainFile file;
    // Asking through a base pointer shows that the record comes from the object's real class, not
    // from the type of the pointer.
    NSLObject *object = &file;
    EXPECT_EQ(&KPlainFile::m_RuntimeClass, object->GetRuntimeClass());
    // The class-name text is the record's own pointer.
    EXPECT_EQ(KPlainFile::m_RuntimeClass.m_pszClassName, object->GetClassName());
}

TEST(ObjectModel, KindTestsCoverPrimaryChainAndInterfaces)
{
    KPlainFile plain;
    KOpener opener;
    const NSLObject *object = &plain;
    struct Case
    {
        // Each row is asked of both objects. A KOpener is not a KFile, so the test must not match
        // from a base towards a derived class, and a null record matches neither object.
        const NSLRuntimeClass *record;
        bool plainIs;
        bool openerIs;
    } cases[] = {
        {&KPlainFile::m_RuntimeClass, true, false}, {&KFile::m_RuntimeClass, true, false},
        {&KOpener::m_RuntimeClass, true, true},     {&NSLObject::m_RuntimeClass, true, true},
        {&KReadFace::m_RuntimeClass, true, false},  {&KWriteFace::m_RuntimeClass, true, false},
        {nullptr, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.plainIs, object->IsKindOf(c.record)) << (c.record ? c.record->m_pszClassName : "null");
        EXPECT_EQ(c.openerIs, opener.IsKindOf(c.record)) << (c.record ? c.record->m_pszClassName : "null");
    }
}

TEST(ObjectModel, CastsYieldTheRightSubObject)
{
    KPlainFile plain;
    NSLObject *object = &plain;
    EXPECT_EQ(static_cast<void *>(&plain), object->DynamicCast(&NSLObject::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&plain), object->DynamicCast(&KOpener::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(&plain), object->DynamicCast(&KPlainFile::m_RuntimeClass));

    void *read = object->DynamicCast(&KReadFace::m_RuntimeClass);
    void *write = object->DynamicCast(&KWriteFace::m_RuntimeClass);
    // The static_cast applies the compiler's own offset, and the run-time cast has to reach the
    // same address. Both are compared as void pointers, since otherwise the comparison could
    // convert one of them.
    EXPECT_EQ(static_cast<void *>(static_cast<KReadFace *>(&plain)), read);
    EXPECT_EQ(static_cast<void *>(static_cast<KWriteFace *>(&plain)), write);
    EXPECT_NE(static_cast<void *>(&plain), read);
    EXPECT_NE(read, write);
    // DynamicCast returns a void pointer, so it may be cast only to the class whose record was
    // asked for. Using the members and the virtual call confirms the adjusted address.
    EXPECT_EQ(10, static_cast<KReadFace *>(read)->m_nRead);
    EXPECT_EQ(20, static_cast<KWriteFace *>(write)->m_nWrite);
    EXPECT_EQ(2, static_cast<KWriteFace *>(write)->Write());

    EXPECT_EQ(nullptr, object->DynamicCast(nullptr));
    KOpener opener;
    EXPECT_EQ(nullptr, opener.DynamicCast(&KFile::m_RuntimeClass));
    EXPECT_EQ(nullptr, opener.DynamicCast(&KReadFace::m_RuntimeClass));
}

TEST(ObjectModel, TestsByNameFollowOnlyThePrimaryChain)
{
    KPlainFile plain;
    EXPECT_TRUE(plain.IsKindOfName("Sample::KPlainFile"));
    EXPECT_TRUE(plain.IsKindOfName("Sample::KOpener"));
    EXPECT_TRUE(plain.IsKindOfName("NSLObject"));
    EXPECT_FALSE(plain.IsKindOfName("KPlainFile"));         // unqualified
    EXPECT_FALSE(plain.IsKindOfName("Sample::KReadFace"));  // interface base
    EXPECT_FALSE(plain.IsKindOfName("sample::kplainfile")); // case-sensitive
    EXPECT_FALSE(plain.IsKindOfName(nullptr));
    // The static form takes the object as an argument, so it can answer false for a null object,
    // where a member call would be undefined.
    EXPECT_TRUE(NSLObject::IsKindOfName(&plain, "Sample::KFile"));
    EXPECT_FALSE(NSLObject::IsKindOfName(nullptr, "Sample::KFile"));
    EXPECT_FALSE(NSLObject::IsKindOfName(&plain, nullptr));
}

TEST(ObjectModel, SameClassIsExactClass)
{
    KPlainFile a, b;
    KFile base;
    EXPECT_TRUE(a.IsSameClassAs(&b));
    // Neither direction counts: a derived object and a base object are of different classes even
    // though one is a kind of the other.
    EXPECT_FALSE(a.IsSameClassAs(&base));
    EXPECT_FALSE(base.IsSameClassAs(&a));
    EXPECT_FALSE(a.IsSameClassAs(nullptr));
}

TEST(ObjectModel, ObjectsLiveOnTheDefaultHeap)
{
    KPlainFile *file = new KPlainFile;
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(7, file->m_nValue);
    // The block belongs to the global heap, rounded up to 8 bytes.
    EXPECT_EQ(static_cast<int32_t>((sizeof(KPlainFile) + 7) & ~7u), nslHeapGetLength(nullptr, file));
    // After the delete, the heap no longer knows the address and reports -1 for it; the pointer is
    // only looked up, not followed.
    delete file;
    EXPECT_EQ(-1, nslHeapGetLength(nullptr, file));

    NSLObject::operator delete(nullptr); // ignored
    // The local buffer must satisfy the alignment of the object placed in it.
    alignas(8) unsigned char place[sizeof(KOpener)];
    KOpener *placed = new (place) KOpener;
    EXPECT_EQ(static_cast<void *>(place), static_cast<void *>(placed));
    // Placement new took nothing from the heap, so the destructor is called by hand and there must
    // be no delete.
    placed->~KOpener();
    // The form with file and line also allocates on the default heap, and an ordinary delete
    // releases it.
    KOpener *tagged = new (__FILE__, __LINE__) KOpener;
    EXPECT_GT(nslHeapGetLength(nullptr, tagged), 0);
    delete tagged;
}
