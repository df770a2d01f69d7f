// VM buffers, their object forms, reference objects and the stream forms of
// their state.
#include <gtest/gtest.h>

#include "support/guard_page_allocator.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_buffer.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace NXSKovara2;

namespace {

// Raw byte string in which the tests build the expected or damaged streams and compare them whole.
typedef std::vector<uint8_t> Bytes;

// A stream of fixed bytes that is no file: its length is unknown to readers.
class PlainInput : public KSystem::KInputStream
{
public:
    explicit PlainInput(Bytes bytes) : m_bytes(std::move(bytes)) {}
    // Hands out what is left when fewer than nBytes remain, and 0 at the end. A reader therefore
    // learns that the stream is too short only from a short count.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // m_nAt grows only by n, which is capped at what is left, so this difference cannot wrap
        // below zero.
        const size_t nLeft = m_bytes.size() - m_nAt;
        const uint32_t n = nBytes < nLeft ? nBytes : static_cast<uint32_t>(nLeft);
        std::memcpy(pBuffer, m_bytes.data() + m_nAt, n);
        m_nAt += n;
        return n;
    }
    Bytes m_bytes;
    size_t m_nAt = 0;
};

// Copies the whole stream from offset 0, whatever position the last save or load left it at.
Bytes Contents(KSystem::KSmartBuffer &stream)
{
    Bytes bytes(stream.GetLength());
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Lays each word out lowest byte first, independent of the host's byte order: 0x07000005 becomes
// 05 00 00 07.
Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

// Keeps the low byte of each draw. The output of mt19937 is fixed by the standard, so one seed
// gives the same bytes on every run and a failure can be repeated.
void Fill(uint8_t *p, uint32_t n, uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    for (uint32_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(random());
}

// A VM that knows a few objects by handle and records registered classes.
class TableVM : public VirtualMachine
{
public:
    // A handle that is not in the table gives null, which is how the tests stand in for a target
    // that is gone.
    Object *LookupObject(ObjectHandle nHandle) override
    {
        auto it = m_objects.find(nHandle);
        return it != m_objects.end() ? it->second : nullptr;
    }
    // Returns the index of the new entry, 0 for the first. A name registered twice gets two
    // entries, so the size of the list counts the calls.
    int RegisterClass(const wchar_t *pwszName) override
    {
        m_registered.push_back(pwszName);
        return static_cast<int>(m_registered.size()) - 1;
    }
    // Plain pointers that this class never deletes; a test must keep the objects alive for as long
    // as it looks them up.
    std::map<ObjectHandle, Object *> m_objects;
    std::vector<std::wstring> m_registered;
};

} // namespace

TEST(VMBuffer, AllocationTable)
{
    qvxxs_test::GuardPageScope guard;
    {
        // The buffer lives in an inner block so that its destructor has run before LiveBlocks is
        // read at the end; the other buffer tests are nested for the same reason.
        Buffer buffer;
        ASSERT_EQ(0, buffer.Allocate(0, 0));
        EXPECT_EQ(0u, buffer.GetLength());
        EXPECT_EQ(0u, buffer.GetCapacity());

        // 17 is rounded up to the next multiple of 16, so the capacity is 32 while the length
        // stays as asked.
        ASSERT_EQ(0, buffer.Allocate(17, 0x100));
        EXPECT_EQ(32u, buffer.GetCapacity());
        EXPECT_EQ(0x100u, buffer.GetBase());
        uint8_t *pBlock = buffer.GetData();
        // 20 still fits the capacity of 32, so the block stays where it is; the second argument
        // replaces the base 0x100 with 0.
        ASSERT_EQ(0, buffer.Resize(20, 0));
        EXPECT_EQ(pBlock, buffer.GetData());
        EXPECT_EQ(20u, buffer.GetLength());
        EXPECT_EQ(0u, buffer.GetBase());

        // A capacity below the length does nothing; above it rounds to 16.
        ASSERT_EQ(0, buffer.SetCapacity(5));
        EXPECT_EQ(32u, buffer.GetCapacity());
        EXPECT_EQ(pBlock, buffer.GetData());
        Fill(buffer.GetData(), 20, 1);
        Bytes before(buffer.GetData(), buffer.GetData() + 20);
        // 50 rounds up to 64, more than the present 32, so the block must grow and carry its 20
        // bytes over.
        ASSERT_EQ(0, buffer.SetCapacity(50));
        EXPECT_EQ(64u, buffer.GetCapacity());
        EXPECT_EQ(before, Bytes(buffer.GetData(), buffer.GetData() + 20));
        // Growing past the capacity keeps the contents.
        ASSERT_EQ(0, buffer.Resize(100, 4));
        // 100 rounds up to 112, which is 7 times 16.
        EXPECT_EQ(112u, buffer.GetCapacity());
        EXPECT_EQ(before, Bytes(buffer.GetData(), buffer.GetData() + 20));
        // The last byte of the length is the last of the block (a guard page
        // follows the capacity): touching it is fine.
        buffer.GetData()[buffer.GetCapacity() - 1] = 1;

        buffer.Free();
        EXPECT_EQ(nullptr, buffer.GetData());
        EXPECT_EQ(0u, buffer.GetLength());
        EXPECT_EQ(0u, buffer.GetCapacity());
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

// A failed Allocate and a failed growth differ: the first gives up the old block and clears
// length, base and capacity, the second returns 1 and leaves the 48-byte block in place.
TEST(VMBuffer, SizeCapAndFailureLeaveNothingNamed)
{
    // The argument is the largest block the allocator grants in this test: the case of one byte
    // more fails and the case of exactly 1 << 20 succeeds.
    qvxxs_test::GuardPageScope guard(1 << 20);
    struct Case
    {
        uint32_t nLength;
        int nResult;
    };
    // 0xFFFFFFF1 and more would wrap the rounded capacity to a small block.
    const Case cases[] = {{0xFFFFFFF1u, 1}, {0xFFFFFFFFu, 1}, {0x3FFFFFF1u, 1}, {0x40000000u, 1},
                          {(1u << 20) + 1, 1} /* the allocator refuses */, {1u << 20, 0}};
    // 0x3FFFFFF1 rounds up to 0x40000000, so that case and the next ask for the same capacity,
    // once by rounding and once exactly.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nLength);
        // Form 0 tries the growing request through Resize, form 1 through SetCapacity; the
        // Allocate part is the same in both.
        for (int nForm = 0; nForm < 2; ++nForm) {
            DualBuffer dual;
            Buffer &buffer = dual;
            // Gives the buffer a block and a base first, so that the zeros expected after a
            // failure show that the old state was dropped and not merely never set.
            ASSERT_EQ(0, buffer.Allocate(48, 7));
            const int nResult = buffer.Allocate(c.nLength, 3);
            EXPECT_EQ(c.nResult, nResult);
            if (nResult != 0) {
                EXPECT_EQ(0u, buffer.GetLength());
                EXPECT_EQ(0u, buffer.GetBase());
                EXPECT_EQ(0u, buffer.GetCapacity());
                EXPECT_EQ(nullptr, buffer.GetData());
            }
            // Growing requests above the cap fail and keep the block.
            ASSERT_EQ(0, buffer.Allocate(48, 7));
            uint8_t *pBlock = buffer.GetData();
            // Rounded in 32 bits, 0xFFFFFFF8 + 15 wraps to 7 and then to capacity 0, which would
            // pass for a request that already fits the 48 bytes.
            EXPECT_EQ(1, nForm == 0 ? buffer.Resize(0xFFFFFFF8u, 0) : buffer.SetCapacity(0xFFFFFFF8u));
            EXPECT_EQ(pBlock, buffer.GetData());
            EXPECT_EQ(48u, buffer.GetLength());
            EXPECT_EQ(48u, buffer.GetCapacity());
        }
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(VMBuffer, ShadowsFollowTheBlockAndStartZeroed)
{
    qvxxs_test::GuardPageScope guard;
    {
        DualBuffer buffer;
        EXPECT_EQ(0, buffer.AllocateShadows()); // no block: nothing
        EXPECT_EQ(nullptr, buffer.GetShadow(0));
        ASSERT_EQ(0, buffer.Allocate(40, 0));
        ASSERT_EQ(0, buffer.AllocateShadows());
        for (int s = 0; s < 2; ++s) {
            ASSERT_NE(nullptr, buffer.GetShadow(s));
            // Runs to the capacity of 48 and not just to the length of 40, because the shadows are
            // as large as the block.
            for (uint32_t i = 0; i < buffer.GetCapacity(); ++i)
                ASSERT_EQ(0, buffer.GetShadow(s)[i]);
            // Marks the shadows with 0x11 and 0x22 over all 48 bytes, so that a swap or a lost
            // tail shows after the resize.
            std::memset(buffer.GetShadow(s), 0x11 * (s + 1), 48);
        }
        // 200 rounds up to 208, so the block and both shadows have to grow together.
        ASSERT_EQ(0, buffer.Resize(200, 0));
        EXPECT_EQ(208u, buffer.GetCapacity());
        for (int s = 0; s < 2; ++s) {
            // Byte 47 is the last one of the old shadow and must be kept; byte 48 is the first new
            // one and must be zero.
            EXPECT_EQ(0x11 * (s + 1), buffer.GetShadow(s)[47]);
            EXPECT_EQ(0, buffer.GetShadow(s)[48]);
            // The shadow's last byte is flush with its guard page too.
            EXPECT_EQ(0, buffer.GetShadow(s)[207]);
        }
        EXPECT_EQ(nullptr, buffer.GetShadow(2));
        buffer.Free();
        EXPECT_EQ(nullptr, buffer.GetShadow(0));
        EXPECT_EQ(nullptr, buffer.GetShadow(1));
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

// The saved form is a length word, a base word and the data; a dual buffer adds a flags word and
// then the shadows, each as long as the data.
TEST(VMBuffer, StreamFormsTable)
{
    qvxxs_test::GuardPageScope guard;
    {
        // An empty buffer saves exactly its two words and reloads empty.
        KSystem::KSmartBuffer stream;
        Buffer empty;
        ASSERT_EQ(0, empty.Allocate(0, 0x44));
        ASSERT_EQ(0, empty.SaveBuffer(&stream));
        EXPECT_EQ(Words({0, 0x44}), Contents(stream));
        Buffer loaded;
        // Starts with 10 bytes so that the length of 0 after loading proves that the old contents
        // were replaced.
        ASSERT_EQ(0, loaded.Allocate(10, 0));
        // Saving leaves the stream at its end, so it has to be rewound before it can be loaded.
        stream.Seek(0, 0);
        ASSERT_EQ(0, loaded.LoadBuffer(&stream));
        EXPECT_EQ(0u, loaded.GetLength());
        EXPECT_EQ(0x44u, loaded.GetBase());

        // A dual buffer without shadows: the buffer form and flags 0.
        KSystem::KSmartBuffer dualStream;
        DualBuffer plain;
        ASSERT_EQ(0, plain.Allocate(3, 9));
        std::memcpy(plain.GetData(), "abc", 3);
        ASSERT_EQ(0, plain.SaveBuffer(&dualStream));
        Bytes expected = Words({3, 9});
        expected.insert(expected.end(), {'a', 'b', 'c'});
        const Bytes flags0 = Words({0});
        expected.insert(expected.end(), flags0.begin(), flags0.end());
        EXPECT_EQ(expected, Contents(dualStream));

        // With both shadows: flags 3, and both come back.
        KSystem::KSmartBuffer shadowStream;
        DualBuffer shadowed;
        ASSERT_EQ(0, shadowed.Allocate(5, 1));
        ASSERT_EQ(0, shadowed.AllocateShadows());
        std::memcpy(shadowed.GetData(), "01234", 5);
        std::memcpy(shadowed.GetShadow(0), "ABCDE", 5);
        std::memcpy(shadowed.GetShadow(1), "vwxyz", 5);
        ASSERT_EQ(0, shadowed.SaveBuffer(&shadowStream));
        const Bytes saved = Contents(shadowStream);
        // 8 bytes of length and base, 5 of data, 4 of flags and two shadows of 5 give 27. The
        // shadows are saved by length and not by their capacity of 16.
        ASSERT_EQ(8u + 5 + 4 + 10, saved.size());
        // Offset 13 is 8 + 5, the low byte of the flags word that follows the data.
        EXPECT_EQ(3u, saved[13]);
        DualBuffer restored;
        shadowStream.Seek(0, 0);
        ASSERT_EQ(0, restored.LoadBuffer(&shadowStream));
        EXPECT_EQ(0, std::memcmp(restored.GetData(), "01234", 5));
        EXPECT_EQ(0, std::memcmp(restored.GetShadow(0), "ABCDE", 5));
        EXPECT_EQ(0, std::memcmp(restored.GetShadow(1), "vwxyz", 5));

        // Copies take the shadows only when shadow 0 exists.
        DualBuffer copy(shadowed);
        // The source has base 1; a copy takes the data and shadows but starts at base 0.
        EXPECT_EQ(0u, copy.GetBase());
        ASSERT_NE(nullptr, copy.GetShadow(1));
        EXPECT_EQ(0, std::memcmp(copy.GetShadow(1), "vwxyz", 5));
        DualBuffer bare(plain);
        EXPECT_EQ(nullptr, bare.GetShadow(0));
        EXPECT_EQ(nullptr, bare.GetShadow(1));
        // The assignment must create shadows here, since the buffer on the left had none.
        bare = shadowed;
        ASSERT_NE(nullptr, bare.GetShadow(0));
        EXPECT_EQ(0, std::memcmp(bare.GetShadow(0), "ABCDE", 5));

        // The object forms save through their state operations.
        DualBufferObject object;
        EXPECT_EQ(nullptr, object.GetSubBuffer(0));
        ASSERT_EQ(0, object.Allocate(4, 0));
        ASSERT_EQ(0, object.AllocateShadows());
        EXPECT_EQ(object.GetShadow(0), object.GetSubBuffer(0));
        EXPECT_EQ(object.GetShadow(1), object.GetSubBuffer(1));
        EXPECT_EQ(nullptr, object.GetSubBuffer(2));
        EXPECT_EQ(nullptr, object.GetSubBuffer(-1));
        // GetBuffer fills in the length and the data pointer but leaves the handle that the caller
        // put into the record.
        BlockRecord record = {0x07000003u, 0, 0, nullptr};
        EXPECT_EQ(&record, object.GetBuffer(&record));
        EXPECT_EQ(0x07000003u, record.nHandle);
        EXPECT_EQ(4u, record.nLength);
        EXPECT_EQ(object.GetData(), record.pData);
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

// Every damaged stream must make LoadBuffer return 1 and leave the buffer empty, whether the
// shortage can be seen from the stream's length beforehand or only while reading.
TEST(VMBuffer, StreamLengthsAreChecked)
{
    qvxxs_test::GuardPageScope guard;
    {
        struct Case
        {
            const char *pszWhat;
            Bytes bytes;
            bool bFile;
        };
        Bytes tail = Words({100, 0});
        // The header promises 100 bytes and 99 follow, so the data is one byte short.
        tail.resize(8 + 99, 1);
        const Case cases[] = {
            {"length beyond the file", tail, true},
            {"length beyond a plain stream", tail, false},
            {"absurd length in a file", Words({0xFFFFFFF1u, 0}), true},
            {"absurd length in a plain stream", Words({0xFFFFFFF1u, 0}), false},
            {"short words", Bytes{1, 0, 0}, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pszWhat);
            Buffer buffer;
            // The buffer holds a block before the load, so a failure has to release it and not
            // just skip the new one.
            ASSERT_EQ(0, buffer.Allocate(16, 0));
            if (c.bFile) {
                KSystem::KSmartBuffer stream;
                stream.Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
                stream.Seek(0, 0);
                EXPECT_EQ(1, buffer.LoadBuffer(&stream));
            } else {
                PlainInput stream(c.bytes);
                EXPECT_EQ(1, buffer.LoadBuffer(&stream));
            }
            EXPECT_EQ(0u, buffer.GetLength());
            EXPECT_EQ(nullptr, buffer.GetData());
        }
        // Shadows promised but not delivered.
        Bytes dual = Words({4, 0});
        dual.insert(dual.end(), {1, 2, 3, 4});
        const Bytes flags = Words({3});
        dual.insert(dual.end(), flags.begin(), flags.end());
        // With a length of 4 and flags 3, two shadows need 8 bytes. These 5 fill the first and
        // give the second a single byte.
        dual.insert(dual.end(), {5, 6, 7, 8, 9});
        for (const bool bFile : {true, false}) {
            DualBuffer buffer;
            if (bFile) {
                KSystem::KSmartBuffer stream;
                stream.Write(dual.data(), static_cast<uint32_t>(dual.size()));
                stream.Seek(0, 0);
                EXPECT_EQ(1, buffer.LoadBuffer(&stream));
            } else {
                PlainInput stream(dual);
                EXPECT_EQ(1, buffer.LoadBuffer(&stream));
            }
            // The four data bytes were complete, yet a missing shadow drops them too: a load
            // succeeds whole or leaves nothing.
            EXPECT_EQ(0u, buffer.GetLength());
            EXPECT_EQ(nullptr, buffer.GetShadow(0));
        }
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

// Saves an object, restores it into a fresh one and saves that again; equal streams mean that
// nothing in the saved state was lost or altered.
TEST(VMBuffer, RandomRoundTripsAreByteExact)
{
    qvxxs_test::GuardPageScope guard;
    {
        std::mt19937 random(0x5EED);
        for (int i = 0; i < 120; ++i) {
            // The first three rounds force lengths 0, 1 and 2; later ones draw from 0 to 3000.
            const uint32_t nLength = i < 3 ? i : random() % 3001;
            const uint32_t nBase = random();
            // An empty buffer has no block, and AllocateShadows does nothing without one, so
            // length 0 is never paired with shadows.
            const int nShadows = nLength == 0 ? 0 : random() % 3; // none, shadow 0 only, both
            for (const bool bDual : {false, true}) {
                SCOPED_TRACE(std::to_string(nLength) + (bDual ? " dual" : " plain"));
                KSystem::KSmartBuffer first, second;
                if (!bDual) {
                    BufferObject object;
                    ASSERT_EQ(0, object.Allocate(nLength, nBase));
                    if (nLength != 0)
                        Fill(object.GetData(), nLength, i);
                    ASSERT_EQ(0, object.SaveState(&first, nullptr, nullptr));
                    first.Seek(0, 0);
                    BufferObject loaded;
                    ASSERT_EQ(0, loaded.RestoreState(&first, nullptr, nullptr));
                    // The restore must have read exactly what the save wrote, with no bytes left
                    // over.
                    EXPECT_EQ(first.GetLength(), first.GetPosition());
                    ASSERT_EQ(0, loaded.SaveState(&second, nullptr, nullptr));
                } else {
                    DualBufferObject object;
                    ASSERT_EQ(0, object.Allocate(nLength, nBase));
                    if (nShadows != 0) {
                        ASSERT_EQ(0, object.AllocateShadows());
                        // i stays below 120, so the offsets 1000 and 2000 keep the seeds of data
                        // and shadows apart and a mix-up cannot go unnoticed.
                        Fill(object.GetShadow(0), nLength, i + 1000);
                        // AllocateShadows makes both shadows, so with nShadows at 1 the second one
                        // is saved as zeros.
                        if (nShadows == 2)
                            Fill(object.GetShadow(1), nLength, i + 2000);
                    }
                    if (nLength != 0)
                        Fill(object.GetData(), nLength, i);
                    ASSERT_EQ(0, object.SaveState(&first, nullptr, nullptr));
                    first.Seek(0, 0);
                    DualBufferObject loaded;
                    ASSERT_EQ(0, loaded.RestoreState(&first, nullptr, nullptr));
                    EXPECT_EQ(first.GetLength(), first.GetPosition());
                    ASSERT_EQ(0, loaded.SaveState(&second, nullptr, nullptr));
                }
                ASSERT_EQ(Contents(first), Contents(second));
            }
        }
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(VMObject, TwoBaseClassesAnswerThroughEitherFace)
{
    // Static because the member functions of a local class cannot use the automatic variables of
    // the function around it.
    static int s_nDestroyed = 0;
    struct CountedBuffer : BufferObject
    {
        ~CountedBuffer() override { ++s_nDestroyed; }
    };
    struct CountedDual : DualBufferObject
    {
        ~CountedDual() override { ++s_nDestroyed; }
    };

    BufferObject *pBuffer = new CountedBuffer;
    DualBufferObject *pDual = new CountedDual;
    ReferenceObject *pReference = new ReferenceObject;
    // One object seen through both of its base classes. pObject is the address of the complete
    // object, which need not equal the address of either base part.
    struct Faces
    {
        NSLObject *pFirst, *pSecond;
        const NSLRuntimeClass *pClass;
        const NSLRuntimeClass *pSecondBase;
        void *pObject;
    };
    const Faces faces[] = {
        {static_cast<Object *>(pBuffer), static_cast<Buffer *>(pBuffer), &BufferObject::m_RuntimeClass,
         &Buffer::m_RuntimeClass, pBuffer},
        {static_cast<Object *>(pDual), static_cast<DualBuffer *>(pDual), &DualBufferObject::m_RuntimeClass,
         &DualBuffer::m_RuntimeClass, pDual},
        {static_cast<Object *>(pReference), static_cast<KSystem::KSyncReference *>(pReference),
         &ReferenceObject::m_RuntimeClass, &KSystem::KSyncReference::m_RuntimeClass, pReference},
    };
    for (const Faces &f : faces) {
        for (NSLObject *pFace : {f.pFirst, f.pSecond}) {
            EXPECT_EQ(f.pClass, pFace->GetRuntimeClass());
            EXPECT_STREQ(f.pClass->m_pszClassName, pFace->GetClassName());
            EXPECT_TRUE(pFace->IsKindOf(f.pClass));
            EXPECT_TRUE(pFace->IsKindOf(&Object::m_RuntimeClass));
            EXPECT_TRUE(pFace->IsKindOf(f.pSecondBase));
            EXPECT_FALSE(pFace->IsKindOf(&VirtualMachine::m_RuntimeClass));
            // The three casts must return the address of the part asked for, whichever face the
            // question came through: the whole object, the first base or the second.
            EXPECT_EQ(f.pObject, pFace->DynamicCast(f.pClass));
            EXPECT_EQ(f.pFirst, pFace->DynamicCast(&Object::m_RuntimeClass));
            EXPECT_EQ(f.pSecond, pFace->DynamicCast(f.pSecondBase));
            EXPECT_EQ(nullptr, pFace->DynamicCast(&VirtualMachine::m_RuntimeClass));
        }
    }
    EXPECT_STREQ("NXSKovara2::BufferObject", pBuffer->GetClassName());
    EXPECT_STREQ("NXSKovara2::DualBufferObject", pDual->GetClassName());
    EXPECT_STREQ("NXSKovara2::ReferenceObject", pReference->GetClassName());
    // The destructor through the second face destroys the whole object.
    delete static_cast<Buffer *>(pBuffer);
    delete static_cast<DualBuffer *>(pDual);
    delete static_cast<KSystem::KSyncReference *>(pReference);
    // The reference object is of an uncounted class, so three deletes add only two.
    EXPECT_EQ(2, s_nDestroyed);
    // And through the first face.
    delete static_cast<Object *>(new CountedBuffer);
    delete static_cast<Object *>(new CountedDual);
    EXPECT_EQ(4, s_nDestroyed);
}

TEST(VMObject, ReferenceObjectTable)
{
    TableVM vm;
    BufferObject target;
    ASSERT_EQ(0, target.Allocate(12, 0x20));
    // Must equal the key in the VM's table: saving a reference writes this handle, and OnRestored
    // looks it up there.
    target.SetHandle(0x07000005u);
    vm.m_objects[0x07000005u] = &target;

    // Without a target: saves 0, restores to no target.
    {
        ReferenceObject reference;
        KSystem::KSmartBuffer stream;
        ASSERT_EQ(0, reference.SaveState(&stream, &vm, nullptr));
        EXPECT_EQ(Words({0}), Contents(stream));
        stream.Seek(0, 0);
        // Sets a target first, so that the null after restoring shows that a saved 0 clears an
        // existing link.
        reference.SetReference(&target);
        ASSERT_EQ(0, reference.RestoreState(&stream, &vm, nullptr));
        EXPECT_EQ(0, reference.OnRestored(&vm, nullptr));
        EXPECT_EQ(nullptr, reference.GetReference());
        BlockRecord record = {};
        EXPECT_EQ(nullptr, reference.GetBuffer(&record));
        EXPECT_EQ(0, reference.Suspend(&vm, nullptr));
    }
    // An unknown saved handle leaves it without target.
    {
        ReferenceObject reference;
        PlainInput stream(Words({0x07000099u}));
        ASSERT_EQ(0, reference.RestoreStateEx(&stream, &vm, nullptr));
        EXPECT_EQ(0x07000099u, reference.GetSavedHandle());
        EXPECT_EQ(0, reference.OnRestored(&vm, nullptr));
        EXPECT_EQ(nullptr, reference.GetReference());
    }
    // With a target: its kind, cast and block; save and restore re-link it.
    {
        ReferenceObject reference;
        reference.SetReference(&target);
        // With a target set, the reference answers for the target's classes as well as for its
        // own; a cast then leads to the target's part or to the reference itself.
        EXPECT_TRUE(reference.IsKindOf(&BufferObject::m_RuntimeClass));
        EXPECT_TRUE(reference.IsKindOf(&Buffer::m_RuntimeClass));
        EXPECT_FALSE(reference.IsKindOf(&DualBuffer::m_RuntimeClass));
        EXPECT_EQ(static_cast<Buffer *>(&target), reference.DynamicCast(&Buffer::m_RuntimeClass));
        EXPECT_EQ(&reference, reference.DynamicCast(&ReferenceObject::m_RuntimeClass));
        BlockRecord record = {0x09000001u, 0, 0, nullptr};
        ASSERT_EQ(&record, reference.GetBuffer(&record));
        EXPECT_EQ(0x20u, record.nBase);
        EXPECT_EQ(12u, record.nLength);
        EXPECT_EQ(target.GetData(), record.pData);
        EXPECT_EQ(0, reference.Suspend(&vm, nullptr));
        // Exactly one entry: this Suspend registered the target's class, while the earlier one on
        // a reference without target registered nothing.
        ASSERT_EQ(1u, vm.m_registered.size());
        EXPECT_EQ(L"KSystem::Buffer", vm.m_registered[0]);

        KSystem::KSmartBuffer stream;
        ASSERT_EQ(0, reference.SaveStateEx(&stream, &vm, nullptr));
        EXPECT_EQ(Words({0x07000005u}), Contents(stream));
        ReferenceObject restored;
        stream.Seek(0, 0);
        ASSERT_EQ(0, restored.RestoreState(&stream, &vm, nullptr));
        // RestoreState only remembers the handle; the link exists once OnRestored has looked it up
        // in the VM, so both calls are needed, in this order.
        EXPECT_EQ(nullptr, restored.GetReference());
        EXPECT_EQ(0, restored.OnRestored(&vm, nullptr));
        EXPECT_EQ(&target, restored.GetTargetObject());
        // HandleOf is given the second base here and must still find the handle of the whole
        // object.
        EXPECT_EQ(0x07000005u, Object::HandleOf(static_cast<Buffer *>(&target)));
        EXPECT_EQ(0u, Object::HandleOf(static_cast<Object *>(&restored)));
    }
    // A VM object outside the tables cannot be saved by handle.
    {
        // Never given a handle, so there is nothing to write that could find it again: the save
        // returns 1 and leaves the stream empty.
        BufferObject loose;
        ReferenceObject reference;
        reference.SetReference(&loose);
        KSystem::KSmartBuffer stream;
        EXPECT_EQ(1, reference.SaveState(&stream, &vm, nullptr));
        EXPECT_EQ(0u, stream.GetLength());
    }
    // The target going first leaves the reference empty.
    {
        ReferenceObject reference;
        {
            // Destroyed at the end of this inner block while the reference lives on; the reference
            // must then report null and not a dangling pointer.
            BufferObject shortLived;
            reference.SetReference(&shortLived);
        }
        EXPECT_EQ(nullptr, reference.GetTargetObject());
    }
}

TEST(VMObject, FactoriesAndClassNames)
{
    struct Case
    {
        ObjectFactory pfnFactory;
        const NSLRuntimeClass *pClass;
        const wchar_t *pwszVMClass;
    };
    const Case cases[] = {
        {&nxs_new_object_KSystem_Buffer, &BufferObject::m_RuntimeClass, L"KSystem::Buffer"},
        {&nxs_new_object_KSystem_DualBuffer, &DualBufferObject::m_RuntimeClass, L"KSystem::DualBuffer"},
        {&nxs_new_object_KSystem_Reference, &ReferenceObject::m_RuntimeClass, L"KSystem::Reference"},
    };
    for (const Case &c : cases) {
        Object *pObject = c.pfnFactory(nullptr, 0);
        ASSERT_NE(nullptr, pObject);
        EXPECT_EQ(c.pClass, pObject->GetRuntimeClass());
        EXPECT_EQ(std::wstring(c.pwszVMClass), pObject->GetVMClassName());
        // A factory leaves the new object without a handle, which reads as 0.
        EXPECT_EQ(0u, pObject->GetHandle());
        BlockRecord record = {};
        // A buffer object fills the record even when it is empty, with length 0; a reference has
        // no block of its own and returns null until it has a target.
        if (c.pClass != &ReferenceObject::m_RuntimeClass) {
            ASSERT_NE(nullptr, pObject->GetBuffer(&record));
            EXPECT_EQ(0u, record.nLength);
        } else {
            EXPECT_EQ(nullptr, pObject->GetBuffer(&record));
        }
        delete pObject;
    }
    EXPECT_EQ(0u, Object::HandleOf(nullptr));
}
