// adler32.cpp: updateAdler, the running checksum of the input taken, and its
// kernels: portable, SSE2 and AVX2 (chosen at run time).
#include "zstream/adler32.h"

// SSE2 is the baseline of every processor either build runs on (x86-64, and
// the 32-bit DLL's); the 32-bit compiler is told so for this one function.
#if defined(__x86_64__) || defined(__i386__)
#define IMGDEFL_ADLER_SSE2 1
#include <emmintrin.h>
#endif
// AVX2 only in the 64-bit build, chosen at run time: the DLL keeps to its
// SSE2 baseline.
#if defined(__x86_64__)
#define IMGDEFL_ADLER_AVX2 1
#include <immintrin.h>
// glibc has asked the processor what it has before any of our code runs and
// keeps the answer; reading it costs a call. The compiler's own check asks
// again from a constructor in every binary that links it, and each question
// (cpuid) leaves a virtual machine for the hypervisor: several microseconds,
// ten or so of them at every start of the tool, for a library that may never
// see a byte.
#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
// The header is C's: its inline readers return _Bool, which g++ takes in C++
// and clang++ does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define IMGDEFL_AVX2_FROM_LIBC 1
#endif
#endif
#include "zstream/invariant.h"

namespace {

// The sums are reduced once per ADLER_RUN bytes instead of once per byte:
// 5552 is the longest run after which s2 still fits in 32 bits when both sums
// start below the modulus and every byte is 255.
constexpr int32_t ADLER_RUN = 5552;

#ifdef IMGDEFL_ADLER_SSE2
// Bytes a step of the SSE2 loop takes: two vectors where there are sixteen
// vector registers, one in the 32-bit build, which has eight and would keep
// the sums of the second vector in memory.
constexpr int32_t ADLER_VECTORS = sizeof(void *) == 8 ? 2 : 1;
constexpr int32_t ADLER_CHUNK = 16 * ADLER_VECTORS;

// The sums over the first ADLER_CHUNK * chunks bytes of a run in SSE2: s1
// gains the bytes, and s2 ADLER_CHUNK times s1 before each chunk plus the
// chunk's bytes weighted ADLER_CHUNK down to 1, the same integers as byte by
// byte. The weights are applied once every PLACE_CHUNKS chunks, to the sums of
// the bytes at each place of a chunk, kept in 16-bit lanes, which the signed
// multiply takes as they are while they stay below 32768. The other lanes stay
// far below 2^32 for a run of ADLER_RUN bytes; they are combined in 64 bits.
constexpr int32_t PLACE_CHUNKS = 128;
[[gnu::target("sse2")]] void addChunks(const uint8_t *bytes, int32_t chunks, uint32_t *s1, uint32_t *s2) {
    static_assert(PLACE_CHUNKS * 255 < 32768, "the sums by place stay positive 16-bit numbers");
    const __m128i zero = _mm_setzero_si128();
    __m128i byteSums = zero;    // the bytes so far, in lanes 0 and 2
    __m128i earlierSums = zero; // byteSums before each chunk, added up
    __m128i weighted = zero;    // the bytes weighted by their places, in 32-bit lanes
    for (int32_t first = 0; first < chunks; first += PLACE_CHUNKS) {
        const int32_t last = chunks - first < PLACE_CHUNKS ? chunks : first + PLACE_CHUNKS;
        // The sums of the bytes at places 8k .. 8k + 7 of each chunk.
        __m128i places[2 * ADLER_VECTORS];
        for (__m128i &sums : places) sums = zero;
        for (int32_t c = first; c < last; c++) {
            __m128i v[ADLER_VECTORS];
            for (int32_t k = 0; k < ADLER_VECTORS; k++)
                v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + ADLER_CHUNK * c + 16 * k));
            earlierSums = _mm_add_epi32(earlierSums, byteSums);
            for (int32_t k = 0; k < ADLER_VECTORS; k++) {
                byteSums = _mm_add_epi32(byteSums, _mm_sad_epu8(v[k], zero));
                places[2 * k] = _mm_add_epi16(places[2 * k], _mm_unpacklo_epi8(v[k], zero));
                places[2 * k + 1] = _mm_add_epi16(places[2 * k + 1], _mm_unpackhi_epi8(v[k], zero));
            }
        }
        for (int32_t k = 0; k < 2 * ADLER_VECTORS; k++) {
            const int16_t top = int16_t(ADLER_CHUNK - 8 * k);  // the weight of place 8k
            const __m128i weights = _mm_setr_epi16(top, int16_t(top - 1), int16_t(top - 2), int16_t(top - 3),
                                                   int16_t(top - 4), int16_t(top - 5), int16_t(top - 6),
                                                   int16_t(top - 7));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(places[k], weights));
        }
    }
    uint32_t a[4], e[4], w[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(a), byteSums);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(e), earlierSums);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), weighted);
    const uint64_t bytesAdded = uint64_t(a[0]) + a[2];
    const uint64_t earlier = uint64_t(e[0]) + e[2];
    const uint64_t weightedAdded = uint64_t(w[0]) + w[1] + w[2] + w[3];
    const uint64_t newS2 =
        *s2 + uint64_t(ADLER_CHUNK) * uint64_t(chunks) * *s1 + uint64_t(ADLER_CHUNK) * earlier + weightedAdded;
    *s1 = uint32_t((*s1 + bytesAdded) % ADLER_MODULUS);
    *s2 = uint32_t(newS2 % ADLER_MODULUS);
}
#endif

#ifdef IMGDEFL_ADLER_AVX2
// The sums over the first AVX2_CHUNK * chunks bytes of a run in AVX2, the
// same integers as byte by byte. A chunk is two vectors: s2 gains AVX2_CHUNK
// times s1 before each chunk plus the chunk's bytes weighted AVX2_CHUNK down
// to 1. The unsigned-by-signed byte multiply weighs the bytes and adds them
// in pairs into 16-bit lanes (at most 255 * 64 + 255 * 63 = 32385, below its
// saturation at 32767); the 16-bit multiply by ones widens the pairs of pairs
// to 32 bits. Every 32-bit lane stays far below 2^32 over a run of ADLER_RUN
// bytes; the lanes are combined in 64 bits.
constexpr int32_t AVX2_CHUNK = 64;
[[gnu::target("avx2")]] void addChunksAvx2(const uint8_t *bytes, int32_t chunks, uint32_t *s1, uint32_t *s2) {
    static_assert(255 * AVX2_CHUNK + 255 * (AVX2_CHUNK - 1) < 32768, "a weighted pair fits a signed 16-bit lane");
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    // The weights of the first vector's bytes, 64 down to 33, and the second's, 32 down to 1.
    const __m256i firstWeights =
        _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
                         41, 40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i secondWeights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                                   16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    __m256i byteSums = zero;     // the bytes so far, in lanes 0, 2, 4 and 6
    __m256i earlierSums = zero;  // byteSums before each chunk, added up
    __m256i weighted = zero;     // the bytes weighted by their places, in 32-bit lanes
    for (int32_t c = 0; c < chunks; c++) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + AVX2_CHUNK * c));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + AVX2_CHUNK * c + 32));
        earlierSums = _mm256_add_epi32(earlierSums, byteSums);
        byteSums = _mm256_add_epi32(byteSums, _mm256_add_epi32(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero)));
        const __m256i pairsA = _mm256_madd_epi16(_mm256_maddubs_epi16(a, firstWeights), ones);
        const __m256i pairsB = _mm256_madd_epi16(_mm256_maddubs_epi16(b, secondWeights), ones);
        weighted = _mm256_add_epi32(weighted, _mm256_add_epi32(pairsA, pairsB));
    }
    uint32_t a[8], e[8], w[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(a), byteSums);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(e), earlierSums);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(w), weighted);
    const uint64_t bytesAdded = uint64_t(a[0]) + a[2] + a[4] + a[6];
    const uint64_t earlier = uint64_t(e[0]) + e[2] + e[4] + e[6];
    uint64_t weightedAdded = 0;
    for (uint32_t lane : w) weightedAdded += lane;
    const uint64_t newS2 =
        *s2 + uint64_t(AVX2_CHUNK) * uint64_t(chunks) * *s1 + uint64_t(AVX2_CHUNK) * earlier + weightedAdded;
    *s1 = uint32_t((*s1 + bytesAdded) % ADLER_MODULUS);
    *s2 = uint32_t(newS2 % ADLER_MODULUS);
}
#endif

#ifdef IMGDEFL_ADLER_AVX2
// Whether the processor and the system (its saving of the wide registers)
// let AVX2 run.
bool avx2Runs() {
#ifdef IMGDEFL_AVX2_FROM_LIBC
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2");
#endif
}
#endif

}  // namespace

bool adlerKernelRuns(AdlerKernel kernel) {
    switch (kernel) {
    case ADLER_PORTABLE:
        return true;
    case ADLER_SSE2:
#ifdef IMGDEFL_ADLER_SSE2
        return true;
#else
        return false;
#endif
    case ADLER_AVX2:
#ifdef IMGDEFL_ADLER_AVX2
        return avx2Runs();
#else
        return false;
#endif
    }
    return false;
}

uint32_t updateAdler(uint32_t adler, const uint8_t *bytes, int32_t count) {
#ifdef IMGDEFL_ADLER_AVX2
    if (avx2Runs()) return updateAdlerBy(ADLER_AVX2, adler, bytes, count);
#endif
#ifdef IMGDEFL_ADLER_SSE2
    return updateAdlerBy(ADLER_SSE2, adler, bytes, count);
#else
    return updateAdlerBy(ADLER_PORTABLE, adler, bytes, count);
#endif
}

uint32_t updateAdlerBy(AdlerKernel kernel, uint32_t adler, const uint8_t *bytes, int32_t count) {
    IMGDEFL_ASSERT(adlerKernelRuns(kernel), "a kernel this build or processor lacks");
    (void)kernel;
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    while (count > 0) {
        const int32_t run = count < ADLER_RUN ? count : ADLER_RUN;
        int32_t i = 0;
#ifdef IMGDEFL_ADLER_AVX2
        if (kernel == ADLER_AVX2) {
            addChunksAvx2(bytes, run / AVX2_CHUNK, &s1, &s2);
            i = run / AVX2_CHUNK * AVX2_CHUNK;
        }
#endif
#ifdef IMGDEFL_ADLER_SSE2
        // The SSE2 loop takes the whole run, or what the AVX2 loop left of it.
        if (kernel != ADLER_PORTABLE) {
            const int32_t chunks = (run - i) / ADLER_CHUNK;
            addChunks(bytes + i, chunks, &s1, &s2);
            i += chunks * ADLER_CHUNK;
        }
#endif
        // Eight bytes a step: s2 gains eight times s1 and the bytes weighted by
        // how many of the eight sums each one enters; the same integers as byte
        // by byte, so the same bound on the run holds.
        for (; i + 8 <= run; i += 8) {
            const uint8_t *b = bytes + i;
            s2 += 8 * s1 + 8u * b[0] + 7u * b[1] + 6u * b[2] + 5u * b[3] + 4u * b[4] + 3u * b[5] + 2u * b[6] + b[7];
            s1 += uint32_t(b[0]) + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7];
        }
        for (; i < run; i++) {
            s1 += bytes[i];
            s2 += s1;
        }
        s1 %= ADLER_MODULUS;
        s2 %= ADLER_MODULUS;
        bytes += run;
        count -= run;
    }
    return (s2 << 16) | s1;
}
