// Processor detection, the floating-point set-up, and the fill and move
// routines in each of their forms.
#include "base/nsl_processor.h"

#include <cmath>
#include <cpuid.h>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The flag word that detection should give, read independently.
uint32_t ExpectedFlags()
{
    // CPUID leaf 0 returns the highest basic leaf in eax. Leaf 1 holds the feature bits and may be
    // asked for only when that number is at least 1.
    unsigned int eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax < 1)
        return 0;
    __cpuid(1, eax, ebx, ecx, edx);
    uint32_t flags = 0;
    if (edx & (1u << 23))
        flags |= 0x02;
    // The nesting makes each level depend on the one below: SSE2 counts only with SSE, and SSE3
    // (ecx bit 0) only with SSE2. MMX, edx bit 23, stands alone. With all four present the word is
    // 0x02 + 0x08 + 0x10 + 0x20 = 0x3A.
    if (edx & (1u << 25)) {
        flags |= 0x08;
        if (edx & (1u << 26)) {
            flags |= 0x10;
            if (ecx & 1u)
                flags |= 0x20;
        }
    }
    return flags;
}

// Restores the detected flag word after a test forces one form.
class ProcessorForms : public testing::Test
{
protected:
    // Runs after a failed assertion too, so a forced form does not leak into the next test. The
    // value 0 asks for detection again instead of being stored.
    void TearDown() override { nglSetProcessorType(0); }
};

} // namespace

TEST_F(ProcessorForms, DetectionGivesTheProcessorsFlagWord)
{
    nglSetProcessorType(0);
    const uint32_t flags = nglGetProcessorType();
    EXPECT_EQ(ExpectedFlags(), flags);
    // Every processor that runs this build has SSE2 (the compiler baseline).
    EXPECT_EQ(0x1Au, flags & 0x1Au);
    EXPECT_EQ(0u, flags & ~0x3Au);

    nglSetProcessorType(0x02);
    EXPECT_EQ(0x02u, nglGetProcessorType());
    // Clearing takes away just the named bit: 0x3A without 0x08 is 0x32, so 0x10 and 0x20 stay
    // although they were built on 0x08.
    nglSetProcessorType(0x3A);
    nglClearProcessorType(0x08);
    EXPECT_EQ(0x32u, nglGetProcessorType());
}

TEST_F(ProcessorForms, FpuStateRoundsToNearestEven)
{
    for (uint32_t form : {0x1Au, 0x02u}) {
        nglSetProcessorType(form);
        nglInitializeFpuState();
        // Both halves are needed: rounding half up would turn 2.5 into 3, and truncating would
        // turn 3.5 into 3.
        EXPECT_EQ(2, std::lrint(2.5));
        EXPECT_EQ(4, std::lrint(3.5));
        EXPECT_EQ(-2, std::lrint(-2.5));
        long x87;
        const double value = 2.5;
        // Loads and stores through the x87 unit, whose rounding mode is separate from the SSE one.
        // The store pops the value again, so the register stack stays balanced.
        __asm__("fldl %1\n\tfistpl %0" : "=m"(x87) : "m"(value));
        EXPECT_EQ(2, x87);
    }
}

TEST_F(ProcessorForms, FillAgreesWithMemsetInEveryForm)
{
    // The filled range starts at 16 + align and ends at 331 at the latest, within 364 bytes.
    // Comparing whole buffers therefore also catches bytes written before or after the range.
    std::vector<unsigned char> buffer(300 + 64), expected(300 + 64);
    for (uint32_t form : {0x3Au, 0x02u, 0x00u}) {
        nglSetProcessorType(form == 0 ? 0x01 : form); // 0x01: no feature bit
        for (uint32_t align = 0; align < 16; ++align) {
            for (uint32_t size = 0; size <= 300; ++size) {
                for (size_t i = 0; i < buffer.size(); ++i)
                    buffer[i] = expected[i] = static_cast<unsigned char>(i * 7);
                nslFillMemory(buffer.data() + 16 + align, 0xA5, size);
                std::memset(expected.data() + 16 + align, 0xA5, size);
                ASSERT_EQ(expected, buffer) << "form " << form << " align " << align << " size " << size;
            }
        }
    }
}

TEST_F(ProcessorForms, MoveAgreesWithMemmoveForOverlapsBothWays)
{
    std::vector<unsigned char> buffer(700), expected(700);
    // The source is d + shift. A negative shift puts it below the target, so an overlapping copy
    // must run from the end; a positive one must run from the start. Offsets stay between 167 and
    // 579 of 700.
    const int shifts[] = {-33, -17, -16, -1, 1, 15, 16, 31, 64, 0};
    for (uint32_t form : {0x3Au, 0x02u, 0x01u}) {
        nglSetProcessorType(form);
        for (int shift : shifts) {
            for (uint32_t align = 0; align < 16; ++align) {
                // Sizes go one by one up to 140, then in steps of 7 up to 294.
                for (uint32_t size = 0; size <= 300; size += (size < 140 ? 1 : 7)) {
                    for (size_t i = 0; i < buffer.size(); ++i)
                        buffer[i] = expected[i] = static_cast<unsigned char>(i * 13 + 5);
                    unsigned char *d = buffer.data() + 200 + align;
                    unsigned char *e = expected.data() + 200 + align;
                    nslMoveMemory(d, d + shift, size);
                    std::memmove(e, e + shift, size);
                    ASSERT_EQ(expected, buffer)
                        << "form " << form << " shift " << shift << " align " << align << " size " << size;
                }
            }
        }
    }
}

TEST_F(ProcessorForms, MoveBetweenSeparateBuffersAtEveryAlignmentPair)
{
    std::vector<unsigned char> source(1200), target(1200), expected(1200);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<unsigned char>(i * 31 + 1);
    for (uint32_t form : {0x3Au, 0x01u}) {
        nglSetProcessorType(form);
        for (uint32_t da = 0; da < 16; ++da) {
            for (uint32_t sa = 0; sa < 16; ++sa) {
                const uint32_t size = 1040; // past the 512-byte prefetch distance
                std::fill(target.begin(), target.end(), 0);
                std::fill(expected.begin(), expected.end(), 0);
                nslMoveMemory(target.data() + 32 + da, source.data() + 32 + sa, size);
                std::memcpy(expected.data() + 32 + da, source.data() + 32 + sa, size);
                ASSERT_EQ(expected, target) << "form " << form << " dst " << da << " src " << sa;
            }
        }
    }
}
