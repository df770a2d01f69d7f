// Small serialisable classes for the object record tests and the record
// reader of the mutation harness: a node that nests one child record, and
// readers that read less than, more than or only part of their body.  They
// register themselves before main.  Include this header in one source file
// of a program.
#pragma once

#include "common/kovaragl/kgl_object.h"
#include "common/kovaragl/kgl_registration.h"

namespace ObjectTest {

inline bool ReadBytes(KSystem::KFileInterface *pStream, uint32_t nBytes)
{
    uint8_t buffer[16];
    return nBytes <= sizeof(buffer) && pStream->Read(buffer, nBytes) == nBytes;
}

// u32 value, then one record (the child, or null).
class Node : public KovaraGL::KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Node)

public:
    Node() {}
    Node(uint32_t nValue, Node *pChild) : m_nValue(nValue), m_pChild(pChild) {}
    ~Node() override { delete m_pChild; }
    static NSLObject *CreateObject() { return new Node; }

    int SaveObject(KSystem::KFileInterface *pStream) override
    {
        const uint8_t bytes[4] = {(uint8_t)m_nValue, (uint8_t)(m_nValue >> 8), (uint8_t)(m_nValue >> 16),
                                  (uint8_t)(m_nValue >> 24)};
        if (pStream->Write(bytes, 4) != 4)
            return 1;
        return WriteObject(m_pChild, pStream);
    }
    int LoadObject(KSystem::KFileInterface *pStream) override
    {
        uint8_t bytes[4];
        if (pStream->Read(bytes, 4) != 4)
            return 1;
        m_nValue =
            (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
        KovaraGL::KGLObject *pChild = ReadObject(pStream);
        m_pChild = KSystem::TypedCast<Node>(pChild);
        if (m_pChild == nullptr)
            delete pChild;
        return 0;
    }

    // Depth of the chain below and including this node.
    int Depth() const { return 1 + (m_pChild != nullptr ? m_pChild->Depth() : 0); }

    uint32_t m_nValue = 0;
    Node *m_pChild = nullptr;
};

// Two records (its children, or null), counting its loads.
class Pair : public KovaraGL::KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Pair)

public:
    ~Pair() override
    {
        delete m_pFirst;
        delete m_pSecond;
    }
    static NSLObject *CreateObject() { return new Pair; }
    int SaveObject(KSystem::KFileInterface *pStream) override
    {
        return WriteObject(m_pFirst, pStream) != 0 || WriteObject(m_pSecond, pStream) != 0 ? 1 : 0;
    }
    int LoadObject(KSystem::KFileInterface *pStream) override
    {
        ++s_nLoads;
        m_pFirst = ReadObject(pStream);
        m_pSecond = ReadObject(pStream);
        return 0;
    }

    KovaraGL::KGLObject *m_pFirst = nullptr;
    KovaraGL::KGLObject *m_pSecond = nullptr;
    static inline int s_nLoads = 0;
};

// Reads nRead bytes of its body; fails afterwards when bFail.
template <int nRead, bool bFail> class Reader : public KovaraGL::KGLObject
{
public:
    int LoadObject(KSystem::KFileInterface *pStream) override
    {
        // A reader past the end of the data reads what there is.
        ReadBytes(pStream, nRead);
        return bFail ? 1 : 0;
    }
};

class Skimmer : public Reader<2, false>
{
    NSL_DECLARE_DYNCREATE_CLASS(Skimmer)

public:
    static NSLObject *CreateObject() { return new Skimmer; }
};

class Greedy : public Reader<8, false>
{
    NSL_DECLARE_DYNCREATE_CLASS(Greedy)

public:
    static NSLObject *CreateObject() { return new Greedy; }
};

class Failing : public Reader<1, true>
{
    NSL_DECLARE_DYNCREATE_CLASS(Failing)

public:
    static NSLObject *CreateObject() { return new Failing; }
};

// Not a KGLObject, yet registered: reading its record deletes it.
class Stranger : public NSLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Stranger)

public:
    ~Stranger() override { ++s_nDestroyed; }
    static NSLObject *CreateObject() { return new Stranger; }
    static inline int s_nDestroyed = 0;
};

NSL_IMPLEMENT_DYNCREATE_CLASS(ObjectTest::Node, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(ObjectTest::Pair, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(ObjectTest::Skimmer, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(ObjectTest::Greedy, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(ObjectTest::Failing, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(ObjectTest::Stranger, NSLObject)

inline const bool g_bClassesRegistered = [] {
    KovaraGL::RegisterClassOf<Node>();
    KovaraGL::RegisterClassOf<Pair>();
    KovaraGL::RegisterClassOf<Skimmer>();
    KovaraGL::RegisterClassOf<Greedy>();
    KovaraGL::RegisterClassOf<Failing>();
    KovaraGL::RegisterClassOf<Stranger>();
    return true;
}();

} // namespace ObjectTest
