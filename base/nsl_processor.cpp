/*
 * Finds out which instruction sets the processor offers and fills and moves memory by a route that
 * suits them. nglSetProcessorType stores a flag word, either given or found by trials run under a
 * guard, and the other routines read that word at each call. Large blocks with the SSE bit set
 * first bring the destination to a 16-byte boundary, go on with streaming stores and leave the
 * rest to word-wise helpers; other blocks go straight to the helpers. The word starts at 0, so
 * calls made before nglSetProcessorType take the plain routes and nglInitializeFpuState then
 * leaves MXCSR alone.
 */
#include "base/nsl_processor.h"
#include "base/nsl_guard.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <xmmintrin.h>

namespace {

// The enabled processor flag word; written at start-up and on request, read
// by kernels on any thread.
volatile uint32_t g_processorType = 0;

// Detection state shared with the guarded routine: the bits found so far
// survive an exception that ends the routine early.
struct Detection
{
    // Volatile, so that each bit is in memory before the next trial can fault; a copy held in a
    // register would be lost with the interrupted routine.
    volatile uint32_t flags;
};

// True when bit 18 (alignment check) of EFLAGS can be toggled; a 386-class
// processor cannot, and has no identification instruction either.
bool CanToggleAlignmentCheck()
{
    uint32_t before, after;
    // Reads the flags, writes them back with bit 18 flipped and reads them again; the last push
    // and pop restore the original flags. For example 0x246 before and 0x40246 after differ in
    // 0x40000 and give true, while a processor that ignores the bit shows 0x246 twice.
    __asm__ volatile("pushfl\n\t"
                     "popl %0\n\t"
                     "movl %0, %1\n\t"
                     "xorl $0x40000, %1\n\t"
                     "pushl %1\n\t"
                     "popfl\n\t"
                     "pushfl\n\t"
                     "popl %1\n\t"
                     "pushl %0\n\t"
                     "popfl\n\t"
                     : "=&r"(before), "=&r"(after)
                     :
                     : "cc");
    return ((before ^ after) & 0x40000) != 0;
}

// Every trial below may raise an illegal-instruction exception on a
// processor or system that lacks the feature; the guard then resumes after
// the routine with the bits found up to that point.
void DetectUnderGuard(void *argument)
{
    Detection *d = static_cast<Detection *>(argument);
    unsigned int eax, ebx, ecx, edx;
    // Leaf 0 returns the highest supported leaf in eax; the feature bits are in leaf 1, which may
    // be asked for only when that number reaches it.
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax < 1)
        return;
    __cpuid(1, eax, ebx, ecx, edx);
    const uint32_t featuresEdx = edx, featuresEcx = ecx;

    // The feature bit alone is not enough: comparing mm0 with itself must also yield all ones,
    // read back as 0xFFFFFFFF. emms then frees the registers that MMX shares with the x87 unit.
    if (featuresEdx & (1u << 23)) {
        uint32_t value;
        __asm__ volatile("pcmpeqb %%mm0, %%mm0\n\t"
                         "movd %%mm0, %0\n\t"
                         "emms\n\t"
                         : "=r"(value)
                         :
                         : "mm0");
        if (value == 0xFFFFFFFFu)
            d->flags = d->flags | NSL_PROCESSOR_MMX;
    }

    // Leaving here means that detection never reports SSE2 or SSE3 without SSE.
    if (!(featuresEdx & (1u << 25)))
        return;
    uint32_t value;
    // The xmm instructions matter only for whether they fault; their result is not read. The
    // tested value comes from mm0: all ones, then pinsrw clears the low 16 bits, which leaves
    // 0xFFFF0000.
    __asm__ volatile("xorps %%xmm0, %%xmm0\n\t"
                     "xorps %%xmm1, %%xmm1\n\t"
                     "cmpeqps %%xmm0, %%xmm0\n\t"
                     "movhlps %%xmm1, %%xmm0\n\t"
                     "pcmpeqb %%mm0, %%mm0\n\t"
                     "xorl %0, %0\n\t"
                     "pinsrw $0, %0, %%mm0\n\t"
                     "movd %%mm0, %0\n\t"
                     "emms\n\t"
                     : "=&r"(value)
                     :
                     : "mm0", "xmm0", "xmm1");
    if (value != 0xFFFF0000u)
        return;
    d->flags = d->flags | NSL_PROCESSOR_SSE;

    // No further trial is run: SSE2 and SSE3 work on the xmm registers just shown to be usable, so
    // the feature bits decide. SSE3 is reported only together with SSE2.
    if (featuresEdx & (1u << 26)) {
        d->flags = d->flags | NSL_PROCESSOR_SSE2;
        if (featuresEcx & 1u)
            d->flags = d->flags | NSL_PROCESSOR_SSE3;
    }
}

uint32_t DetectProcessor()
{
    if (!CanToggleAlignmentCheck())
        return 0;
    // Lives in this frame, outside the guarded routine, so its bits can still be read after an
    // exception. emms is itself an MMX instruction, hence the test of the MMX bit before it runs.
    Detection d = {0};
    // An exception ends detection quietly with what was found so far.  A
    // trial cut short may leave the x87 unit in MMX state: leave it.
    if (nslGuardedCall(&DetectUnderGuard, &d) != 0 && (d.flags & NSL_PROCESSOR_MMX))
        __asm__ volatile("emms");
    return d.flags;
}

// The word-wise forms must stay plain 32-bit code: they are what runs on a
// processor without SSE, so the compiler may neither vectorise them nor turn
// them back into calls of the C runtime.
#define NSL_PLAIN_CODE __attribute__((optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns")))

// may_alias lets these types access memory of another type, and aligned(1) keeps the compiler from
// assuming a boundary that the source pointer may lack.
typedef uint32_t __attribute__((may_alias, aligned(1))) UnalignedWord;
typedef uint16_t __attribute__((may_alias, aligned(1))) UnalignedHalf;

// The pattern must be one byte repeated four times: the edges store only its low byte, and the
// words must continue it from whatever offset they start at.
NSL_PLAIN_CODE void FillWords(unsigned char *d, uint32_t pattern, uint32_t count)
{
    if (count == 0)
        return;
    // At most three bytes reach the word boundary; the test of count stops a shorter block from
    // running past its end.
    while ((reinterpret_cast<uintptr_t>(d) & 3) && count) {
        *d++ = static_cast<unsigned char>(pattern);
        --count;
    }
    while (count >= 8) {
        reinterpret_cast<UnalignedWord *>(d)[0] = pattern;
        reinterpret_cast<UnalignedWord *>(d)[1] = pattern;
        d += 8;
        count -= 8;
    }
    while (count) {
        *d++ = static_cast<unsigned char>(pattern);
        --count;
    }
}

// For overlapping ranges d must lie below s, so that a store lands only on source bytes already
// read.
NSL_PLAIN_CODE void MoveWordsForward(unsigned char *d, const unsigned char *s, uint32_t count)
{
    if (count == 0)
        return;
    while ((reinterpret_cast<uintptr_t>(d) & 3) && count) {
        *d++ = *s++;
        --count;
    }
    if (count >= 8) {
        // Each step loads the next pair before storing the current one.
        uint32_t a = reinterpret_cast<const UnalignedWord *>(s)[0];
        uint32_t b = reinterpret_cast<const UnalignedWord *>(s)[1];
        // On entry to each pass a and b hold the two words at s. Reading the following pair needs
        // 16 bytes left, hence the limit. With count 29 and d aligned, two passes leave 13, the
        // store after the loop leaves 5, and those go bytewise.
        while (count >= 16) {
            const uint32_t na = reinterpret_cast<const UnalignedWord *>(s)[2];
            const uint32_t nb = reinterpret_cast<const UnalignedWord *>(s)[3];
            reinterpret_cast<UnalignedWord *>(d)[0] = a;
            reinterpret_cast<UnalignedWord *>(d)[1] = b;
            a = na;
            b = nb;
            d += 8;
            s += 8;
            count -= 8;
        }
        reinterpret_cast<UnalignedWord *>(d)[0] = a;
        reinterpret_cast<UnalignedWord *>(d)[1] = b;
        d += 8;
        s += 8;
        count -= 8;
    }
    while (count) {
        *d++ = *s++;
        --count;
    }
}

// d and s point one past the ends of the ranges.
NSL_PLAIN_CODE void MoveWordsBackward(unsigned char *d, const unsigned char *s, uint32_t count)
{
    if (count == 0)
        return;
    // Here it is the end of the destination that is brought to a word boundary, since the copy
    // runs downward.
    while ((reinterpret_cast<uintptr_t>(d) & 3) && count) {
        *--d = *--s;
        --count;
    }
    if (count >= 8) {
        uint32_t a = reinterpret_cast<const UnalignedWord *>(s)[-1];
        uint32_t b = reinterpret_cast<const UnalignedWord *>(s)[-2];
        // Mirror of the forward loop: a is the word ending at s and b the one below it, and the
        // pair below those is fetched before a and b are stored. The last pair is stored after the
        // loop.
        while (count >= 16) {
            const uint32_t na = reinterpret_cast<const UnalignedWord *>(s)[-3];
            const uint32_t nb = reinterpret_cast<const UnalignedWord *>(s)[-4];
            reinterpret_cast<UnalignedWord *>(d)[-1] = a;
            reinterpret_cast<UnalignedWord *>(d)[-2] = b;
            a = na;
            b = nb;
            d -= 8;
            s -= 8;
            count -= 8;
        }
        reinterpret_cast<UnalignedWord *>(d)[-1] = a;
        reinterpret_cast<UnalignedWord *>(d)[-2] = b;
        d -= 8;
        s -= 8;
        count -= 8;
    }
    while (count) {
        *--d = *--s;
        --count;
    }
}

} // namespace

NSL_API void nglSetProcessorType(uint32_t flags)
{
    // Passing 0 also brings back detected bits that nglClearProcessorType had removed.
    g_processorType = flags != 0 ? flags : DetectProcessor();
}

NSL_API void nglClearProcessorType(uint32_t flags)
{
    // Clearing 0x10 from 0x1A leaves 0x0A; bits that are not set are ignored.
    g_processorType = g_processorType & ~flags;
}

NSL_API uint32_t nglGetProcessorType()
{
    return g_processorType;
}

NSL_API void nglInitializeFpuState()
{
    // FNINIT leaves all x87 exceptions masked, 64-bit precision and rounding
    // to nearest.
    __asm__ volatile("fwait\n\tfninit" ::: "memory");
    // stmxcsr and ldmxcsr are SSE instructions and would fault on a processor without them. The
    // flag word must therefore be set before this call if the SSE rounding mode is to be covered.
    if (g_processorType & NSL_PROCESSOR_SSE) {
        uint32_t mxcsr;
        __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
        // Clears bits 13 and 14, for instance 0x7F80 becomes 0x1F80.
        mxcsr &= 0xFFFF9FFFu; // rounding control: to nearest
        __asm__ volatile("ldmxcsr %0" ::"m"(mxcsr));
    }
}

NSL_API void nslFillMemory(void *destination, int value, uint32_t count)
{
    unsigned char *d = static_cast<unsigned char *>(destination);
    // Only the low byte of value counts: 0x1AB gives 0xABABABAB.
    const uint32_t pattern = static_cast<unsigned char>(value) * 0x01010101u;
    if (count >= 128 && (g_processorType & NSL_PROCESSOR_SSE)) {
        // Steps of one, two and four bytes lead to the 16-byte boundary that the streaming store
        // requires. They use at most 15 bytes, so a count of 128 or more cannot run below zero. An
        // address ending in 3 takes 1 + 4 + 4 + 4 = 13 bytes.
        if (reinterpret_cast<uintptr_t>(d) & 1) {
            *d++ = static_cast<unsigned char>(pattern);
            --count;
        }
        if (reinterpret_cast<uintptr_t>(d) & 2) {
            *reinterpret_cast<UnalignedHalf *>(d) = static_cast<uint16_t>(pattern);
            d += 2;
            count -= 2;
        }
        while (reinterpret_cast<uintptr_t>(d) & 15) {
            *reinterpret_cast<UnalignedWord *>(d) = pattern;
            d += 4;
            count -= 4;
        }
        const __m128i block = _mm_set1_epi32(static_cast<int>(pattern));
        while (count >= 16) {
            _mm_stream_si128(reinterpret_cast<__m128i *>(d), block);
            d += 16;
            count -= 16;
        }
        // Streaming stores are weakly ordered; the fence makes them visible before any store that
        // follows.
        _mm_sfence();
    }
    // Takes the last 0 to 15 bytes after streaming, or the whole block when that branch was
    // skipped.
    FillWords(d, pattern, count);
}

NSL_API void nslMoveMemory(void *destination, const void *source, uint32_t count)
{
    unsigned char *d = static_cast<unsigned char *>(destination);
    const unsigned char *s = static_cast<const unsigned char *>(source);
    if (s == d || count == 0)
        return;
    const bool sse = (g_processorType & NSL_PROCESSOR_SSE) != 0;

    // With the source above the destination an upward copy is right even when the ranges overlap,
    // because each store stays below the source bytes still to be read.
    if (s > d) {
        if (count >= 128 && sse) {
            if (reinterpret_cast<uintptr_t>(d) & 1) {
                *d++ = *s++;
                --count;
            }
            if (reinterpret_cast<uintptr_t>(d) & 2) {
                *reinterpret_cast<UnalignedHalf *>(d) = *reinterpret_cast<const UnalignedHalf *>(s);
                d += 2;
                s += 2;
                count -= 2;
            }
            while (reinterpret_cast<uintptr_t>(d) & 15) {
                *reinterpret_cast<UnalignedWord *>(d) = *reinterpret_cast<const UnalignedWord *>(s);
                d += 4;
                s += 4;
                count -= 4;
            }
            // The destination is aligned by now, so the source is too only if both began at the
            // same offset within 16 bytes. From d 0x1003 and s 0x2013, 13 bytes lead to 0x1010 and
            // 0x2020. The aligned load would fault on any other source.
            if ((reinterpret_cast<uintptr_t>(s) & 15) == 0) {
                while (count >= 512) {
                    // Asks for source data 512 bytes ahead; once less than that remains, the next
                    // loop goes on without prefetching.
                    _mm_prefetch(reinterpret_cast<const char *>(s) + 512, _MM_HINT_NTA);
                    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(s));
                    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(s + 16));
                    _mm_stream_si128(reinterpret_cast<__m128i *>(d), a);
                    _mm_stream_si128(reinterpret_cast<__m128i *>(d + 16), b);
                    d += 32;
                    s += 32;
                    count -= 32;
                }
                while (count >= 32) {
                    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(s));
                    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(s + 16));
                    _mm_stream_si128(reinterpret_cast<__m128i *>(d), a);
                    _mm_stream_si128(reinterpret_cast<__m128i *>(d + 16), b);
                    d += 32;
                    s += 32;
                    count -= 32;
                }
            } else {
                while (count >= 16) {
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
                    _mm_stream_si128(reinterpret_cast<__m128i *>(d), a);
                    d += 16;
                    s += 16;
                    count -= 16;
                }
            }
            _mm_sfence();
        }
        MoveWordsForward(d, s, count);
        return;
    }

    // The source lies below the destination: copy from the ends downward so
    // that an overlapping source is read before it is overwritten.
    d += count;
    s += count;
    if (count >= 128 && sse) {
        // The end of the destination is aligned this time: an end at 0x1007 gives up 1, 2 and 4
        // bytes to reach 0x1000.
        if (reinterpret_cast<uintptr_t>(d) & 1) {
            *--d = *--s;
            --count;
        }
        if (reinterpret_cast<uintptr_t>(d) & 2) {
            d -= 2;
            s -= 2;
            *reinterpret_cast<UnalignedHalf *>(d) = *reinterpret_cast<const UnalignedHalf *>(s);
            count -= 2;
        }
        while (reinterpret_cast<uintptr_t>(d) & 15) {
            d -= 4;
            s -= 4;
            *reinterpret_cast<UnalignedWord *>(d) = *reinterpret_cast<const UnalignedWord *>(s);
            count -= 4;
        }
        if ((reinterpret_cast<uintptr_t>(s) & 15) == 0) {
            while (count >= 512) {
                _mm_prefetch(reinterpret_cast<const char *>(s) - 512, _MM_HINT_NTA);
                // Both blocks are loaded before either is stored, and the upper one is written
                // first to keep the downward order.
                const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(s - 16));
                const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(s - 32));
                _mm_stream_si128(reinterpret_cast<__m128i *>(d - 16), b);
                _mm_stream_si128(reinterpret_cast<__m128i *>(d - 32), a);
                d -= 32;
                s -= 32;
                count -= 32;
            }
            while (count >= 32) {
                const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(s - 16));
                const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(s - 32));
                _mm_stream_si128(reinterpret_cast<__m128i *>(d - 16), b);
                _mm_stream_si128(reinterpret_cast<__m128i *>(d - 32), a);
                d -= 32;
                s -= 32;
                count -= 32;
            }
        } else {
            while (count >= 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s - 16));
                _mm_stream_si128(reinterpret_cast<__m128i *>(d - 16), a);
                d -= 16;
                s -= 16;
                count -= 16;
            }
        }
        _mm_sfence();
    }
    // Expects end pointers, which is what d and s still are after the streaming loops; fewer than
    // 32 bytes are left if those ran.
    MoveWordsBackward(d, s, count);
}
